'use strict';
// Google sign-in for Drive and the grant it leaves behind.
//
// The sign-in is the installed-application flow: the browser is sent to
// Google with a PKCE challenge (S256) and a random state; Google sends it back
// to this companion's callback on the loopback interface, which exchanges the
// code once and keeps only the refresh token and the account's e-mail in the
// sealed store. Access tokens live in memory and are refreshed when 60
// seconds or less of them remain; a refresh that Google refuses drops the
// grant. No token, code or verifier is ever written to the output.

const crypto = require('node:crypto');

const STATE_LIFETIME_MS = 10 * 60 * 1000;
const MAX_PENDING_SIGN_INS = 32;
const REFRESH_MARGIN_S = 60;
const DEFAULT_TOKEN_LIFETIME_S = 3600;
const REQUEST_TIMEOUT_MS = 15000;
const SCOPES = 'openid email https://www.googleapis.com/auth/drive';
const FOLDER_MIME_TYPE = 'application/vnd.google-apps.folder';

const NOT_CONFIGURED = 'Google sign-in is not configured on this installation';
const AUTH_EXPIRED = 'GDRIVE_AUTH_EXPIRED';

class NotConfiguredError extends Error {}
class AuthExpiredError extends Error {}
class GoogleUnreachableError extends Error {}
class GoogleFailedError extends Error {}

function base64url(buffer) {
  return buffer.toString('base64url');
}

function pkceChallenge(verifier) {
  return base64url(crypto.createHash('sha256').update(verifier, 'ascii').digest());
}

// A text put into a Drive query as a quoted value.
function escapeDriveQueryValue(text) {
  return text.replace(/\\/g, '\\\\').replace(/'/g, "\\'");
}

// Sign-ins started and not yet finished: each state is good for one callback
// within 10 minutes. Only the newest few are kept, so a caller that starts
// many sign-ins cannot grow the table.
class PendingSignIns {
  constructor(now = Date.now) {
    this.now = now;
    this.entries = new Map();
  }

  create(details) {
    const now = this.now();
    for (const [state, entry] of this.entries) if (entry.expiresAt <= now) this.entries.delete(state);
    while (this.entries.size >= MAX_PENDING_SIGN_INS) this.entries.delete(this.entries.keys().next().value);
    const state = base64url(crypto.randomBytes(32));
    const verifier = base64url(crypto.randomBytes(32));
    this.entries.set(state, { ...details, verifier, expiresAt: now + STATE_LIFETIME_MS });
    return { state, challenge: pkceChallenge(verifier) };
  }

  // The sign-in of `state`, removed so it cannot be used again; null when the
  // state is unknown, used or expired.
  take(state) {
    if (typeof state !== 'string') return null;
    const entry = this.entries.get(state);
    if (!entry) return null;
    this.entries.delete(state);
    return entry.expiresAt > this.now() ? entry : null;
  }

  clear() {
    this.entries.clear();
  }
}

// The e-mail of the ID token that Google's token endpoint handed over
// directly (no signature check is needed for a token received that way), when
// it was issued to this client.
function emailFromIdToken(idToken, clientId) {
  if (typeof idToken !== 'string') return null;
  try {
    const claims = JSON.parse(Buffer.from(idToken.split('.')[1] || '', 'base64url').toString('utf8'));
    const audience = Array.isArray(claims.aud) ? claims.aud : [claims.aud];
    if (!audience.includes(clientId)) return null;
    return typeof claims.email === 'string' ? claims.email : null;
  } catch {
    return null;
  }
}

class GoogleApi {
  constructor(settings) {
    this.settings = settings;
  }

  async call(url, init) {
    let response;
    let text;
    try {
      response = await fetch(url, { ...init, redirect: 'error', signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS) });
      text = await response.text();
    } catch (err) {
      throw new GoogleUnreachableError(err.cause?.code || err.name);
    }
    let body = null;
    try {
      body = JSON.parse(text);
    } catch {
      // Not JSON: the caller looks at the status.
    }
    return { status: response.status, ok: response.ok, body };
  }

  tokenRequest(fields) {
    const form = new URLSearchParams({ ...fields, client_id: this.settings.clientId });
    if (this.settings.clientSecret) form.set('client_secret', this.settings.clientSecret);
    return this.call(this.settings.tokenUrl, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: form.toString(),
    });
  }

  exchangeCode({ code, verifier, redirectUri }) {
    return this.tokenRequest({ grant_type: 'authorization_code', code, code_verifier: verifier, redirect_uri: redirectUri });
  }

  refresh(refreshToken) {
    return this.tokenRequest({ grant_type: 'refresh_token', refresh_token: refreshToken });
  }

  async drive(method, pathAndQuery, accessToken, json) {
    const init = { method, headers: { authorization: `Bearer ${accessToken}` } };
    if (json !== undefined) {
      init.headers['content-type'] = 'application/json';
      init.body = JSON.stringify(json);
    }
    const reply = await this.call(`${this.settings.driveUrl}${pathAndQuery}`, init);
    if (!reply.ok || reply.body === null) throw new GoogleFailedError(`Drive answered ${reply.status}`);
    return reply.body;
  }
}

function tokenLifetime(body) {
  const seconds = Number(body.expires_in);
  return Number.isInteger(seconds) && seconds > 0 ? seconds : DEFAULT_TOKEN_LIFETIME_S;
}

class GoogleDrive {
  constructor({ settings, store, log, now = Date.now }) {
    this.settings = settings;
    this.store = store;
    this.log = log;
    this.now = now;
    this.api = new GoogleApi(settings);
    this.pending = new PendingSignIns(now);
    this.redirectUri = null;
    // Grows whenever the grant changes, so work begun for an older grant
    // (a refresh, a folder lookup) is never applied to a newer one.
    this.generation = 0;
    this.cached = null;
    this.refreshing = null;
    this.folderLookup = null;
    this.erasures = 0;
  }

  get available() {
    return this.settings.configured && this.store.isOpen;
  }

  grant() {
    const doc = this.store.read();
    return doc && doc.google ? doc.google : null;
  }

  nowSeconds() {
    return Math.floor(this.now() / 1000);
  }

  status() {
    const grant = this.grant();
    return {
      data: { drive: { connected: grant !== null, accountEmail: grant ? grant.email ?? null : null } },
      canConnect: { drive: this.available },
    };
  }

  signInUrl() {
    if (!this.available || !this.redirectUri) throw new NotConfiguredError(NOT_CONFIGURED);
    const { state, challenge } = this.pending.create({ redirectUri: this.redirectUri });
    const url = new URL(this.settings.authUrl);
    const query = {
      client_id: this.settings.clientId,
      redirect_uri: this.redirectUri,
      response_type: 'code',
      scope: SCOPES,
      state,
      code_challenge: challenge,
      code_challenge_method: 'S256',
      access_type: 'offline',
      // Google hands out a refresh token only on a consent screen.
      prompt: 'consent',
    };
    for (const [name, value] of Object.entries(query)) url.searchParams.set(name, value);
    return url.toString();
  }

  // The browser's return from Google. Answers the page to show: status,
  // title and message.
  async completeSignIn(params) {
    const pending = this.pending.take(params.get('state'));
    if (!pending) {
      return page(400, 'Sign-in link no longer valid', 'Start the Google Drive connection again from kestro.');
    }
    const code = params.get('code');
    if (params.get('error') || !code) {
      return page(400, 'Sign-in cancelled', 'Google Drive was not connected. You can close this window.');
    }
    if (!this.available) return page(503, 'Sign-in not available', NOT_CONFIGURED);
    const erasures = this.erasures;
    let reply;
    try {
      reply = await this.api.exchangeCode({ code, verifier: pending.verifier, redirectUri: pending.redirectUri });
    } catch (err) {
      if (!(err instanceof GoogleUnreachableError)) throw err;
      this.log(`Google sign-in: the token endpoint could not be reached (${err.message})`);
      return page(502, 'Google could not be reached', 'Google Drive was not connected. Try again later.');
    }
    const body = reply.body || {};
    if (!reply.ok || typeof body.access_token !== 'string' || typeof body.refresh_token !== 'string') {
      this.log(`Google sign-in: the code exchange was refused (status ${reply.status})`);
      return page(502, 'Sign-in failed', 'Google did not complete the sign-in. Start it again from kestro.');
    }
    // Local data erased while Google was being asked: keep nothing.
    if (erasures !== this.erasures) {
      return page(400, 'Sign-in link no longer valid', 'Start the Google Drive connection again from kestro.');
    }
    const generation = ++this.generation;
    this.cached = null;
    const grant = {
      refresh_token: body.refresh_token,
      email: emailFromIdToken(body.id_token, this.settings.clientId),
      granted_at: new Date(this.now()).toISOString(),
      folder: null,
    };
    await this.store.update((doc) => {
      doc.google = grant;
    });
    this.cached = { generation, token: body.access_token, expiresAt: this.nowSeconds() + tokenLifetime(body) };
    return page(200, 'Google Drive connected', 'You can close this window and return to kestro.');
  }

  async forget() {
    this.generation++;
    this.cached = null;
    if (this.store.isOpen && this.grant()) {
      await this.store.update((doc) => {
        doc.google = null;
      });
    }
  }

  async erase() {
    this.erasures++;
    this.generation++;
    this.cached = null;
    this.pending.clear();
    await this.store.erase();
  }

  // A live access token: the cached one while more than 60 seconds of it
  // remain, else a fresh one. Concurrent callers share one refresh.
  async accessToken() {
    const grant = this.grant();
    if (!grant) throw new AuthExpiredError(AUTH_EXPIRED);
    if (!this.settings.configured) throw new NotConfiguredError(NOT_CONFIGURED);
    const cached = this.cached;
    if (cached && cached.generation === this.generation && cached.expiresAt - this.nowSeconds() > REFRESH_MARGIN_S) {
      return { access_token: cached.token, expires_at: cached.expiresAt };
    }
    return this.shared('refreshing', (generation) => this.refresh(grant, generation));
  }

  // One run of `work` at a time for the current grant: callers that ask
  // while it runs share its outcome.
  shared(slot, work) {
    const running = this[slot];
    if (running && running.generation === this.generation) return running.promise;
    const generation = this.generation;
    const promise = work(generation).finally(() => {
      if (this[slot] && this[slot].promise === promise) this[slot] = null;
    });
    this[slot] = { generation, promise };
    return promise;
  }

  async refresh(grant, generation) {
    const reply = await this.api.refresh(grant.refresh_token);
    const body = reply.body || {};
    if (!reply.ok && body.error === 'invalid_grant') {
      // Revoked, expired or replaced at Google: the grant is of no more use.
      if (generation === this.generation) {
        this.generation++;
        this.cached = null;
        await this.store.update((doc) => {
          doc.google = null;
        });
        this.log('Google refused to refresh the Drive grant; it was dropped');
      }
      throw new AuthExpiredError(AUTH_EXPIRED);
    }
    if (!reply.ok || typeof body.access_token !== 'string') {
      throw new GoogleFailedError(`the token endpoint answered ${reply.status}`);
    }
    if (generation !== this.generation) throw new AuthExpiredError(AUTH_EXPIRED);
    const expiresAt = this.nowSeconds() + tokenLifetime(body);
    if (typeof body.refresh_token === 'string' && body.refresh_token !== grant.refresh_token) {
      await this.store.update((doc) => {
        if (doc.google) doc.google.refresh_token = body.refresh_token;
      });
    }
    this.cached = { generation, token: body.access_token, expiresAt };
    return { access_token: body.access_token, expires_at: expiresAt };
  }

  // The folder named by the folder-name setting at the top of the Drive:
  // found, or created, once per grant; later calls answer the remembered id.
  async syncFolder() {
    const grant = this.grant();
    if (!grant) return { folder: null };
    const name = this.settings.folderName;
    if (grant.folder && grant.folder.name === name && typeof grant.folder.id === 'string') {
      return { folder: { id: grant.folder.id } };
    }
    return this.shared('folderLookup', (generation) => this.findOrCreateFolder(name, generation));
  }

  async findOrCreateFolder(name, generation) {
    const { access_token: token } = await this.accessToken();
    const query = new URLSearchParams({
      q:
        `name = '${escapeDriveQueryValue(name)}' and mimeType = '${FOLDER_MIME_TYPE}'` +
        " and 'root' in parents and trashed = false",
      fields: 'files(id,name)',
      spaces: 'drive',
      orderBy: 'createdTime',
      pageSize: '10',
    });
    const listing = await this.api.drive('GET', `/drive/v3/files?${query}`, token);
    let id = Array.isArray(listing.files) && listing.files.length > 0 ? listing.files[0].id : null;
    if (typeof id !== 'string') {
      const created = await this.api.drive('POST', '/drive/v3/files?fields=id', token, {
        name,
        mimeType: FOLDER_MIME_TYPE,
        parents: ['root'],
      });
      id = created.id;
      if (typeof id !== 'string') throw new GoogleFailedError('Drive created the folder without an id');
      this.log(`created the Drive folder ${JSON.stringify(name)}`);
    }
    if (generation !== this.generation) throw new AuthExpiredError(AUTH_EXPIRED);
    await this.store.update((doc) => {
      if (doc.google) doc.google.folder = { name, id };
    });
    return { folder: { id } };
  }
}

function page(status, title, message) {
  return { status, title, message };
}

module.exports = {
  GoogleDrive,
  PendingSignIns,
  NotConfiguredError,
  AuthExpiredError,
  GoogleUnreachableError,
  GoogleFailedError,
  NOT_CONFIGURED,
  AUTH_EXPIRED,
  STATE_LIFETIME_MS,
  escapeDriveQueryValue,
  emailFromIdToken,
  pkceChallenge,
};
