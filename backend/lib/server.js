'use strict';
// The companion's HTTP endpoints. Every request but the browser's return
// from Google must carry the local secret in `x-kestro-local`: without it the
// answer is 401 before the body is read or anything else happens. Bodies over
// 64 KiB are refused with 413.

const {
  LOCAL_HEADER,
  BodyTooLargeError,
  makeSecretCheck,
  readBody,
  sendJson,
  sendHtml,
} = require('./http_util.js');
const {
  NotConfiguredError,
  AuthExpiredError,
  GoogleUnreachableError,
  GoogleFailedError,
  NOT_CONFIGURED,
  AUTH_EXPIRED,
} = require('./google.js');
const { StoreClosedError } = require('./store.js');

const CALLBACK_PATH = '/api/auth/google/callback';
const SIGN_IN_PATH = '/api/auth/google';
const DRIVE_PURPOSE = 'drive';

function reply(status, body) {
  return { status, body };
}

// What each failure of the Google side answers.
function failureReply(err) {
  if (err instanceof NotConfiguredError) return reply(503, { error: NOT_CONFIGURED });
  if (err instanceof AuthExpiredError) return reply(409, { error: AUTH_EXPIRED });
  if (err instanceof GoogleUnreachableError) return reply(502, { error: 'Google could not be reached' });
  if (err instanceof GoogleFailedError) return reply(502, { error: `Google request failed: ${err.message}` });
  if (err instanceof StoreClosedError) return reply(503, { error: NOT_CONFIGURED });
  return null;
}

function withPurpose(query, action) {
  if (query.get('purpose') !== DRIVE_PURPOSE) return reply(400, { error: 'Unknown sign-in purpose' });
  return action();
}

function createRoutes({ store, google, out }) {
  return {
    [SIGN_IN_PATH]: {
      GET: ({ query }) => withPurpose(query, () => reply(200, { url: google.signInUrl() })),
      DELETE: ({ query }) =>
        withPurpose(query, async () => {
          await google.forget();
          return reply(200, { ok: true });
        }),
    },
    '/api/auth/google/status': {
      GET: () => reply(200, google.status()),
    },
    '/api/google/drive/token': {
      GET: async () => reply(200, await google.accessToken()),
    },
    '/api/google/drive/sync-folder': {
      GET: async () => reply(200, await google.syncFolder()),
    },
    '/api/system/prepare-exit': {
      POST: async () => {
        await store.idle();
        return reply(200, { ok: true });
      },
    },
    '/api/system/erase-local-data': {
      POST: async () => {
        await google.erase();
        return reply(200, { ok: true });
      },
    },
    '/api/system/crash-relay': {
      // The record goes to the standard output only, which the program keeps
      // in backend.log; it is sent nowhere else. Written again as compact
      // JSON so that it is exactly one line.
      POST: ({ body }) => {
        let record;
        try {
          record = JSON.parse(body.toString('utf8'));
        } catch {
          record = null;
        }
        if (typeof record !== 'object' || record === null || Array.isArray(record)) {
          return reply(400, { error: 'A crash record is a JSON object' });
        }
        out(`[crash-relay] ${JSON.stringify(record)}\n`);
        return reply(200, { ok: true });
      },
    },
    '/api/whatsapp/recent': {
      // No messaging integration: there is never a recent conversation.
      GET: () => reply(200, []),
    },
  };
}

function splitTarget(target) {
  const mark = target.indexOf('?');
  return mark < 0
    ? { path: target, query: new URLSearchParams() }
    : { path: target.slice(0, mark), query: new URLSearchParams(target.slice(mark + 1)) };
}

function createHandler({ secret, store, google, log, out }) {
  const secretMatches = makeSecretCheck(secret);
  const routes = createRoutes({ store, google, out });

  async function callback(query, res) {
    let shown;
    try {
      shown = await google.completeSignIn(query);
    } catch (err) {
      log(`Google sign-in could not be completed: ${err.message}`);
      shown = { status: 500, title: 'Sign-in failed', message: 'Google Drive was not connected. Try again.' };
    }
    sendHtml(res, shown.status, shown.title, shown.message);
  }

  return async (req, res) => {
    const { path, query } = splitTarget(req.url || '/');
    const isCallback = req.method === 'GET' && path === CALLBACK_PATH;
    if (!isCallback && !secretMatches(req.headers[LOCAL_HEADER])) {
      sendJson(res, 401, { error: 'Unauthorized' }, { close: true });
      return;
    }
    let body;
    try {
      body = await readBody(req);
    } catch (err) {
      if (err instanceof BodyTooLargeError) sendJson(res, 413, { error: 'Request body too large' }, { close: true });
      else res.destroy();
      return;
    }
    if (isCallback) {
      await callback(query, res);
      return;
    }
    const methods = routes[path];
    if (!methods) {
      sendJson(res, 404, { error: 'Not found' });
      return;
    }
    const handle = methods[req.method];
    if (!handle) {
      res.setHeader('allow', Object.keys(methods).join(', '));
      sendJson(res, 405, { error: 'Method not allowed' });
      return;
    }
    let answer;
    try {
      answer = await handle({ query, body });
    } catch (err) {
      answer = failureReply(err);
      if (!answer) {
        log(`${req.method} ${path} failed: ${err.message}`);
        answer = reply(500, { error: 'Internal error' });
      }
    }
    sendJson(res, answer.status, answer.body);
  };
}

module.exports = { createHandler, CALLBACK_PATH };
