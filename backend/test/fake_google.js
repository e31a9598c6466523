'use strict';
// A fake of the three Google services the companion talks to, on a loopback
// port: the consent page (it grants at once and sends the browser back with a
// code), the token endpoint (code exchange with the PKCE check, refresh) and
// the Drive files API (folder search and creation). It counts what it is
// asked and keeps every token it hands out, so tests can look for them.

const crypto = require('node:crypto');
const http = require('node:http');

const FOLDER_MIME_TYPE = 'application/vnd.google-apps.folder';
const CLIENT_ID = 'kestro-test.apps.googleusercontent.com';

function token(prefix) {
  return `${prefix}-${crypto.randomBytes(18).toString('base64url')}`;
}

function idToken(claims) {
  const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  return `${part({ alg: 'none' })}.${part(claims)}.sig`;
}

// The Drive query the companion sends for its folder, read back strictly: a
// value that was not escaped does not parse.
const LITERAL = "'((?:[^'\\\\]|\\\\.)*)'";
const FOLDER_QUERY = new RegExp(
  `^name = ${LITERAL} and mimeType = ${LITERAL} and ${LITERAL} in parents and trashed = false$`,
);

function unescapeLiteral(text) {
  return text.replace(/\\(.)/g, '$1');
}

class FakeGoogle {
  constructor({ email = 'drive.user@example.com' } = {}) {
    this.email = email;
    this.clientSecret = token('client-secret');
    this.codes = new Map();
    this.refreshTokens = new Set();
    this.accessTokens = new Set();
    this.issued = [];
    this.folders = [];
    this.counts = { consent: 0, exchanges: 0, refreshes: 0, driveRequests: 0, folderCreations: 0 };
    // Lifetimes, in seconds, of the access tokens handed out next.
    this.exchangeLifetime = 3600;
    this.refreshLifetime = 3600;
    this.lastConsent = null;
    // When set, token requests wait for it; `tokenRequested` is called as
    // each one arrives.
    this.gate = null;
    this.tokenRequested = () => {};
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.base = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  // The companion's Google settings for this fake.
  env({ clientId = CLIENT_ID, folderName } = {}) {
    const env = {
      KESTRO_GOOGLE_CLIENT_ID: clientId,
      KESTRO_GOOGLE_CLIENT_SECRET: this.clientSecret,
      KESTRO_GOOGLE_AUTH_URL: `${this.base}/o/oauth2/v2/auth`,
      KESTRO_GOOGLE_TOKEN_URL: `${this.base}/token`,
      KESTRO_GOOGLE_DRIVE_URL: this.base,
    };
    if (folderName !== undefined) env.KESTRO_DRIVE_FOLDER_NAME = folderName;
    return env;
  }

  // Google no longer honours any refresh token handed out so far.
  revokeAll() {
    this.refreshTokens.clear();
  }

  // Every secret value handed out: none may appear in the companion's output.
  secrets() {
    return [this.clientSecret, ...this.issued];
  }

  issue(prefix) {
    const value = token(prefix);
    this.issued.push(value);
    return value;
  }

  handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, this.base);
      const body = Buffer.concat(chunks).toString('utf8');
      const send = (status, value, headers = {}) => {
        res.writeHead(status, { 'content-type': 'application/json', ...headers });
        res.end(value === undefined ? '' : JSON.stringify(value));
      };
      if (req.method === 'GET' && url.pathname === '/o/oauth2/v2/auth') return this.consent(url, send);
      if (req.method === 'POST' && url.pathname === '/token') {
        this.tokenRequested();
        return Promise.resolve(this.gate).then(() => this.token(new URLSearchParams(body), send));
      }
      if (url.pathname === '/drive/v3/files') return this.drive(req, url, body, send);
      return send(404, { error: 'not_found' });
    });
  }

  consent(url, send) {
    this.counts.consent++;
    const params = Object.fromEntries(url.searchParams);
    this.lastConsent = params;
    const code = this.issue('code');
    this.codes.set(code, params);
    const back = new URL(params.redirect_uri);
    back.searchParams.set('code', code);
    back.searchParams.set('state', params.state);
    send(302, undefined, { location: back.toString() });
  }

  token(form, send) {
    if (form.get('client_id') !== CLIENT_ID || form.get('client_secret') !== this.clientSecret) {
      return send(401, { error: 'invalid_client' });
    }
    if (form.get('grant_type') === 'authorization_code') {
      this.counts.exchanges++;
      const consent = this.codes.get(form.get('code'));
      this.codes.delete(form.get('code'));
      const verifier = form.get('code_verifier') || '';
      const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
      if (!consent || consent.code_challenge !== challenge || consent.redirect_uri !== form.get('redirect_uri')) {
        return send(400, { error: 'invalid_grant' });
      }
      const refresh = this.issue('refresh');
      this.refreshTokens.add(refresh);
      return send(200, {
        access_token: this.newAccessToken(),
        expires_in: this.exchangeLifetime,
        refresh_token: refresh,
        scope: consent.scope,
        token_type: 'Bearer',
        id_token: idToken({ aud: CLIENT_ID, email: this.email, iss: this.base }),
      });
    }
    if (form.get('grant_type') === 'refresh_token') {
      this.counts.refreshes++;
      if (!this.refreshTokens.has(form.get('refresh_token'))) {
        return send(400, { error: 'invalid_grant', error_description: 'Token has been expired or revoked.' });
      }
      return send(200, { access_token: this.newAccessToken(), expires_in: this.refreshLifetime, token_type: 'Bearer' });
    }
    return send(400, { error: 'unsupported_grant_type' });
  }

  newAccessToken() {
    const value = this.issue('access');
    this.accessTokens.add(value);
    return value;
  }

  drive(req, url, body, send) {
    this.counts.driveRequests++;
    const bearer = (req.headers.authorization || '').replace(/^Bearer /, '');
    if (!this.accessTokens.has(bearer)) return send(401, { error: { code: 401 } });
    if (req.method === 'GET') {
      const match = FOLDER_QUERY.exec(url.searchParams.get('q') || '');
      if (!match) return send(400, { error: { code: 400, message: 'Invalid Value' } });
      const [name, mimeType, parent] = match.slice(1).map(unescapeLiteral);
      const files = this.folders
        .filter((f) => f.name === name && f.mimeType === mimeType && f.parents.includes(parent) && !f.trashed)
        .map(({ id, name: n }) => ({ id, name: n }));
      return send(200, { files });
    }
    if (req.method === 'POST') {
      const meta = JSON.parse(body);
      this.counts.folderCreations++;
      const folder = { id: `folder${this.folders.length + 1}`, name: meta.name, mimeType: meta.mimeType, parents: meta.parents };
      this.folders.push(folder);
      return send(200, { id: folder.id });
    }
    return send(405, {});
  }
}

module.exports = { FakeGoogle, CLIENT_ID, FOLDER_MIME_TYPE };
