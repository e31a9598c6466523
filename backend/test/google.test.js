'use strict';
// Google sign-in, Drive tokens and the sync folder, against the fake Google
// on loopback. No request ever leaves this machine.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const test = require('node:test');

const { Run, randomHex, tempDir } = require('./support.js');
const { FakeGoogle, CLIENT_ID } = require('./fake_google.js');
const { PendingSignIns, GoogleDrive, STATE_LIFETIME_MS, pkceChallenge, emailFromIdToken } = require('../lib/google.js');
const { googleSettings } = require('../lib/config.js');

const NOT_CONFIGURED = 'Google sign-in is not configured on this installation';

const run = new Run();
const fakes = [];
test.after(async () => {
  await run.stopAll();
  await Promise.all(fakes.map((f) => f.stop()));
});

async function fakeGoogle(options) {
  const fake = await new FakeGoogle(options).start();
  fakes.push(fake);
  return fake;
}

function startWith(fake, options = {}) {
  const { folderName, clientId, ...rest } = options;
  return run.start({ dbKey: randomHex(32), google: fake.env({ folderName, clientId }), ...rest });
}

async function askSignInUrl(companion) {
  const { status, body } = await companion.json('/api/auth/google?purpose=drive');
  assert.equal(status, 200);
  return new URL(body.url);
}

// The browser's part: Google's consent page sends it back to the callback.
async function consent(signInUrl) {
  const response = await fetch(signInUrl, { redirect: 'manual' });
  assert.equal(response.status, 302);
  return new URL(response.headers.get('location'));
}

async function openCallback(callbackUrl) {
  const response = await fetch(callbackUrl, { redirect: 'manual' });
  return { status: response.status, text: await response.text() };
}

async function connect(companion) {
  const callbackUrl = await consent(await askSignInUrl(companion));
  const callback = await openCallback(callbackUrl);
  assert.equal(callback.status, 200, callback.text);
  return callbackUrl;
}

async function status(companion) {
  const { status: code, body } = await companion.json('/api/auth/google/status');
  assert.equal(code, 200);
  return body;
}

test('sign-in: PKCE S256, a state, a loopback redirect; the callback connects the account once', async () => {
  const fake = await fakeGoogle({ email: 'ada@example.com' });
  const companion = await startWith(fake);

  assert.deepEqual(await status(companion), {
    data: { drive: { connected: false, accountEmail: null } },
    canConnect: { drive: true },
  });

  const url = await askSignInUrl(companion);
  const q = url.searchParams;
  assert.equal(`${url.origin}${url.pathname}`, `${fake.base}/o/oauth2/v2/auth`);
  assert.equal(q.get('code_challenge_method'), 'S256');
  assert.match(q.get('code_challenge'), /^[A-Za-z0-9_-]{43}$/);
  assert.match(q.get('state'), /^[A-Za-z0-9_-]{43}$/);
  assert.equal(q.get('redirect_uri'), `http://127.0.0.1:${companion.port}/api/auth/google/callback`);
  assert.equal(q.get('client_id'), CLIENT_ID);
  assert.equal(q.get('response_type'), 'code');
  assert.equal(q.get('access_type'), 'offline');
  assert.equal(q.get('scope'), 'openid email https://www.googleapis.com/auth/drive');

  const callbackUrl = await consent(url);
  assert.equal(callbackUrl.searchParams.get('state'), q.get('state'));
  // A forged state changes nothing, and does not use up the real one.
  const forged = new URL(callbackUrl);
  forged.searchParams.set('state', randomHex(16));
  assert.equal((await openCallback(forged)).status, 400);
  assert.equal((await status(companion)).data.drive.connected, false);

  const first = await openCallback(callbackUrl);
  assert.equal(first.status, 200, first.text);
  assert.deepEqual(await status(companion), {
    data: { drive: { connected: true, accountEmail: 'ada@example.com' } },
    canConnect: { drive: true },
  });
  assert.equal(fake.counts.exchanges, 1);

  // The same state again is refused before Google is asked anything.
  const again = await openCallback(callbackUrl);
  assert.equal(again.status, 400);
  assert.equal(fake.counts.exchanges, 1);
  assert.equal((await status(companion)).data.drive.accountEmail, 'ada@example.com');

  const forget = await companion.request('/api/auth/google?purpose=drive', { method: 'DELETE' });
  assert.equal(forget.status, 200);
  assert.deepEqual((await status(companion)).data.drive, { connected: false, accountEmail: null });
  assert.equal((await companion.json('/api/google/drive/token')).status, 409);
});

test('a callback without a state, or one Google cancelled, connects nothing', async () => {
  const fake = await fakeGoogle();
  const companion = await startWith(fake);
  const callbackUrl = await consent(await askSignInUrl(companion));

  const noState = new URL(callbackUrl);
  noState.searchParams.delete('state');
  assert.equal((await openCallback(noState)).status, 400);

  const cancelled = new URL(callbackUrl);
  cancelled.searchParams.delete('code');
  cancelled.searchParams.set('error', 'access_denied');
  assert.equal((await openCallback(cancelled)).status, 400);
  // The cancelled answer used the state up.
  assert.equal((await openCallback(callbackUrl)).status, 400);
  assert.equal((await status(companion)).data.drive.connected, false);
  assert.equal(fake.counts.exchanges, 0);
});

test('without a client id, or without a database key, sign-in is not offered', async () => {
  const fake = await fakeGoogle();
  const withoutClient = await startWith(fake, { clientId: '' });
  const withoutKey = await run.start({ google: fake.env() });
  for (const companion of [withoutClient, withoutKey]) {
    const { status: code, body } = await companion.json('/api/auth/google?purpose=drive');
    assert.notEqual(code, 200);
    assert.deepEqual(body, { error: NOT_CONFIGURED });
    assert.deepEqual(await status(companion), {
      data: { drive: { connected: false, accountEmail: null } },
      canConnect: { drive: false },
    });
    assert.equal((await companion.json('/api/google/drive/token')).status, 409);
    assert.deepEqual((await companion.json('/api/google/drive/sync-folder')).body, { folder: null });
  }
  assert.equal(fake.counts.consent + fake.counts.exchanges + fake.counts.refreshes, 0);
});

test('local data erased while the code is being exchanged: nothing is kept', async () => {
  const fake = await fakeGoogle();
  const dataDir = tempDir('data');
  const companion = await startWith(fake, { dataDir });
  const callbackUrl = await consent(await askSignInUrl(companion));
  let release;
  fake.gate = new Promise((resolve) => {
    release = resolve;
  });
  const asked = new Promise((resolve) => {
    fake.tokenRequested = resolve;
  });
  const callback = openCallback(callbackUrl);
  await asked;
  assert.equal((await companion.request('/api/system/erase-local-data', { method: 'POST' })).status, 200);
  release();
  assert.equal((await callback).status, 400);
  assert.equal((await status(companion)).data.drive.connected, false);
  assert.deepEqual(fs.readdirSync(dataDir), []);
});

test('sign-in asks for a purpose the companion knows', async () => {
  const fake = await fakeGoogle();
  const companion = await startWith(fake);
  for (const query of ['', '?purpose=gmail', '?purpose=DRIVE']) {
    assert.equal((await companion.json(`/api/auth/google${query}`)).status, 400, query);
  }
});

test('Drive tokens: expires_at in seconds, handed out again while more than 60 s remain, refreshed at 60 s', async () => {
  const fake = await fakeGoogle();
  fake.exchangeLifetime = 3600;
  const companion = await startWith(fake);
  await connect(companion);

  const before = Math.floor(Date.now() / 1000);
  const first = await companion.json('/api/google/drive/token');
  assert.equal(first.status, 200);
  assert.ok(Number.isInteger(first.body.expires_at));
  assert.ok(first.body.expires_at >= before + 3590 && first.body.expires_at <= before + 3610, 'seconds, not milliseconds');
  const second = await companion.json('/api/google/drive/token');
  assert.deepEqual(second.body, first.body);
  assert.equal(fake.counts.refreshes, 0);

  // A token that has 60 s or less left is refreshed before it is handed out.
  const fake2 = await fakeGoogle();
  fake2.exchangeLifetime = 60;
  fake2.refreshLifetime = 3600;
  const companion2 = await startWith(fake2);
  await connect(companion2);
  const refreshed = await companion2.json('/api/google/drive/token');
  assert.equal(refreshed.status, 200);
  assert.equal(fake2.counts.refreshes, 1);
  const reused = await companion2.json('/api/google/drive/token');
  assert.deepEqual(reused.body, refreshed.body);
  assert.equal(fake2.counts.refreshes, 1);

  // Callers asking at once share one refresh.
  const fake3 = await fakeGoogle();
  fake3.exchangeLifetime = 30;
  const companion3 = await startWith(fake3);
  await connect(companion3);
  const together = await Promise.all([1, 2, 3, 4].map(() => companion3.json('/api/google/drive/token')));
  assert.equal(new Set(together.map((r) => r.body.access_token)).size, 1);
  assert.equal(fake3.counts.refreshes, 1);
});

test('a refresh Google refuses drops the grant; an unreachable Google keeps it', async () => {
  const fake = await fakeGoogle();
  fake.exchangeLifetime = 10;
  const companion = await startWith(fake);
  await connect(companion);
  fake.revokeAll();
  const refused = await companion.json('/api/google/drive/token');
  assert.equal(refused.status, 409);
  assert.deepEqual(refused.body, { error: 'GDRIVE_AUTH_EXPIRED' });
  assert.equal((await status(companion)).data.drive.connected, false);
  assert.equal((await companion.json('/api/google/drive/token')).status, 409);
  assert.deepEqual((await companion.json('/api/google/drive/sync-folder')).body, { folder: null });

  const fake2 = await fakeGoogle();
  fake2.exchangeLifetime = 10;
  const dataDir = tempDir('data');
  const dbKey = randomHex(32);
  const first = await startWith(fake2, { dataDir, dbKey });
  await connect(first);
  await first.stop();
  // The same grant, with a token endpoint where nothing answers.
  const unreachable = await run.start({
    dataDir,
    dbKey,
    google: { ...fake2.env(), KESTRO_GOOGLE_TOKEN_URL: 'http://127.0.0.1:9/token' },
  });
  const failed = await unreachable.json('/api/google/drive/token');
  assert.equal(failed.status, 502);
  assert.equal((await status(unreachable)).data.drive.connected, true);
});

test('sync-folder creates the folder once, then answers its id; a new grant finds it again', async () => {
  const fake = await fakeGoogle();
  const name = "Ada's \\ KESTRO";
  const companion = await startWith(fake, { folderName: name });
  assert.deepEqual((await companion.json('/api/google/drive/sync-folder')).body, { folder: null });
  await connect(companion);

  const first = await companion.json('/api/google/drive/sync-folder');
  assert.equal(first.status, 200);
  assert.deepEqual(first.body, { folder: { id: 'folder1' } });
  assert.equal(fake.counts.folderCreations, 1);
  assert.equal(fake.folders[0].name, name);
  assert.deepEqual(fake.folders[0].parents, ['root']);

  const drive = fake.counts.driveRequests;
  const later = await Promise.all([1, 2, 3].map(() => companion.json('/api/google/drive/sync-folder')));
  for (const answer of later) assert.deepEqual(answer.body, { folder: { id: 'folder1' } });
  assert.equal(fake.counts.driveRequests, drive, 'a known folder costs no Drive request');

  // After signing in again the folder is looked up (its name quoted in the
  // query) and found, not made a second time.
  await companion.request('/api/auth/google?purpose=drive', { method: 'DELETE' });
  await connect(companion);
  assert.deepEqual((await companion.json('/api/google/drive/sync-folder')).body, { folder: { id: 'folder1' } });
  assert.equal(fake.counts.folderCreations, 1);
});

test('the default folder is "KESTRO", made once when several callers ask at once', async () => {
  const fake = await fakeGoogle();
  const companion = await startWith(fake);
  await connect(companion);
  const answers = await Promise.all([1, 2, 3].map(() => companion.json('/api/google/drive/sync-folder')));
  for (const answer of answers) assert.deepEqual(answer.body, { folder: { id: 'folder1' } });
  assert.equal(fake.counts.folderCreations, 1);
  assert.equal(fake.folders[0].name, 'KESTRO');
});

test('a sign-in state is good for one use within 10 minutes', () => {
  let now = 1_000_000;
  const pending = new PendingSignIns(() => now);
  const cases = [
    { after: 0, usable: true },
    { after: STATE_LIFETIME_MS - 1, usable: true },
    { after: STATE_LIFETIME_MS, usable: false },
    { after: STATE_LIFETIME_MS + 60_000, usable: false },
  ];
  for (const { after, usable } of cases) {
    const { state } = pending.create({ redirectUri: 'x' });
    now += after;
    assert.equal(pending.take(state) !== null, usable, `after ${after} ms`);
    assert.equal(pending.take(state), null, 'never twice');
    now -= after;
  }
  assert.equal(pending.take(undefined), null);
});

test('the challenge is the S256 digest of the verifier (RFC 7636 appendix B)', () => {
  assert.equal(pkceChallenge('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk'), 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
});

test('the account e-mail is read only from an ID token issued to this client', () => {
  const make = (claims) => `h.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.s`;
  const cases = [
    { token: make({ aud: CLIENT_ID, email: 'a@b.c' }), email: 'a@b.c' },
    { token: make({ aud: [CLIENT_ID, 'other'], email: 'a@b.c' }), email: 'a@b.c' },
    { token: make({ aud: 'someone-else', email: 'a@b.c' }), email: null },
    { token: make({ aud: CLIENT_ID }), email: null },
    { token: 'not-a-token', email: null },
    { token: undefined, email: null },
  ];
  for (const { token, email } of cases) assert.equal(emailFromIdToken(token, CLIENT_ID), email);
});

test('the 60-second margin on a clock the test moves', async () => {
  const fake = await fakeGoogle();
  fake.refreshLifetime = 1000;
  fake.refreshTokens.add('known-refresh-token');
  let now = 5_000_000_000;
  const grant = { refresh_token: 'known-refresh-token', email: null, folder: null };
  const store = {
    isOpen: true,
    read: () => ({ version: 1, google: grant }),
    update: async () => {},
  };
  const drive = new GoogleDrive({ settings: googleSettings(fake.env()), store, log: () => {}, now: () => now });
  const first = await drive.accessToken();
  assert.equal(first.expires_at, 5_000_000 + 1000);
  assert.equal(fake.counts.refreshes, 1);
  const cases = [
    { left: 61, refreshes: 1 },
    { left: 60, refreshes: 2 },
  ];
  for (const { left, refreshes } of cases) {
    const current = await drive.accessToken();
    now = (current.expires_at - left) * 1000;
    await drive.accessToken();
    assert.equal(fake.counts.refreshes, refreshes, `${left} s left`);
  }
});

test('no secret, key or token reached the output of any companion started here', () => {
  run.assertNothingLeaked(fakes.flatMap((f) => f.secrets()));
});
