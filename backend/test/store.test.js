'use strict';
// The sealed store local.db: its file, its keys and its erasure.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { Run, bootEnv, randomHex, tempDir } = require('./support.js');
const { FakeGoogle } = require('./fake_google.js');
const { SealedStore, seal, unseal } = require('../lib/store.js');
const { loadSteps, applySteps, StepError } = require('../lib/steps.js');

const run = new Run();
const fakes = [];
test.after(async () => {
  await run.stopAll();
  await Promise.all(fakes.map((f) => f.stop()));
});

async function fakeGoogle() {
  const fake = await new FakeGoogle().start();
  fakes.push(fake);
  return fake;
}

async function connectedCompanion({ dataDir, dbKey, fake }) {
  const companion = await run.start({ dataDir, dbKey, google: fake.env() });
  const { body } = await companion.json('/api/auth/google?purpose=drive');
  const consent = await fetch(body.url, { redirect: 'manual' });
  const callback = await fetch(consent.headers.get('location'));
  assert.equal(callback.status, 200);
  return companion;
}

async function connected(companion) {
  const { body } = await companion.json('/api/auth/google/status');
  return body.data.drive.connected;
}

test('local.db: mode 0600, not an SQLite file, no token text, open again after a restart', async () => {
  const fake = await fakeGoogle();
  const dataDir = tempDir('data');
  const dbKey = randomHex(32);
  const companion = await connectedCompanion({ dataDir, dbKey, fake });
  await companion.json('/api/google/drive/sync-folder');
  await companion.stop();

  const file = path.join(dataDir, 'local.db');
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const bytes = fs.readFileSync(file);
  assert.ok(!bytes.subarray(0, 16).equals(Buffer.from('SQLite format 3\0', 'latin1')));
  for (const secret of fake.secrets()) assert.ok(!bytes.includes(Buffer.from(secret)), 'no token in the file');
  assert.ok(!bytes.includes(Buffer.from('example.com')), 'no account text in the file');
  assert.deepEqual(fs.readdirSync(dataDir), ['local.db'], 'no temporary file left behind');

  const again = await run.start({ dataDir, dbKey, google: fake.env() });
  const { body } = await again.json('/api/auth/google/status');
  assert.deepEqual(body.data.drive, { connected: true, accountEmail: 'drive.user@example.com' });
  const refreshes = fake.counts.refreshes;
  assert.equal((await again.json('/api/google/drive/token')).status, 200);
  assert.equal(fake.counts.refreshes, refreshes + 1, 'the kept refresh token is used');
  assert.deepEqual((await again.json('/api/google/drive/sync-folder')).body, { folder: { id: 'folder1' } });
  assert.equal(fake.counts.folderCreations, 1);
});

test('a store sealed under the retired key is rewrapped and then opens with the new key alone', async () => {
  const fake = await fakeGoogle();
  const dataDir = tempDir('data');
  const oldKey = randomHex(32);
  const newKey = randomHex(32);
  await (await connectedCompanion({ dataDir, dbKey: oldKey, fake })).stop();
  const file = path.join(dataDir, 'local.db');
  const sealedBefore = fs.readFileSync(file);

  // The new key alone does not open it, and leaves it untouched.
  const alone = await run.start({ dataDir, dbKey: newKey, google: fake.env() });
  assert.equal(await connected(alone), false);
  assert.equal((await alone.json('/api/auth/google/status')).body.canConnect.drive, false);
  await alone.stop();
  assert.ok(fs.readFileSync(file).equals(sealedBefore));

  const both = await run.start({ dataDir, dbKey: newKey, retiredKey: oldKey, google: fake.env() });
  assert.equal(await connected(both), true);
  await both.stop();
  assert.match(both.stdout, /sealed under the retired key/);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(unseal(Buffer.from(oldKey, 'hex'), fs.readFileSync(file)), null, 'no longer under the old key');

  const rewrapped = await run.start({ dataDir, dbKey: newKey, google: fake.env() });
  assert.equal(await connected(rewrapped), true);
});

test('without a key nothing is written; a file no key opens is left untouched', async () => {
  const fake = await fakeGoogle();
  const empty = tempDir('data');
  const keyless = await run.start({ dataDir: empty, google: fake.env() });
  await keyless.request('/api/auth/google?purpose=drive', { method: 'DELETE' });
  await keyless.request('/api/system/prepare-exit', { method: 'POST' });
  await keyless.stop();
  assert.deepEqual(fs.readdirSync(empty), []);

  const cases = [
    { label: 'an SQLite file of an older backend', bytes: Buffer.concat([Buffer.from('SQLite format 3\0'), Buffer.alloc(4080)]) },
    { label: 'a cut-off store', bytes: Buffer.from('KESTROLB\x01abc') },
    { label: 'a store under another key', bytes: seal(Buffer.from(randomHex(32), 'hex'), Buffer.from('{"version":1}')) },
  ];
  for (const { label, bytes } of cases) {
    const dataDir = tempDir('data');
    const file = path.join(dataDir, 'local.db');
    fs.writeFileSync(file, bytes, { mode: 0o600 });
    const companion = await run.start({ dataDir, dbKey: randomHex(32), google: fake.env() });
    const { status, body } = await companion.json('/api/auth/google?purpose=drive');
    assert.notEqual(status, 200, label);
    assert.deepEqual(body, { error: 'Google sign-in is not configured on this installation' }, label);
    await companion.request('/api/auth/google?purpose=drive', { method: 'DELETE' });
    await companion.stop();
    assert.ok(fs.readFileSync(file).equals(bytes), label);
  }
});

test('erase-local-data removes the store and the grant', async () => {
  const fake = await fakeGoogle();
  const dataDir = tempDir('data');
  const dbKey = randomHex(32);
  const companion = await connectedCompanion({ dataDir, dbKey, fake });
  assert.ok(fs.existsSync(path.join(dataDir, 'local.db')));
  const erase = await companion.request('/api/system/erase-local-data', { method: 'POST' });
  assert.equal(erase.status, 200);
  assert.ok(!fs.existsSync(path.join(dataDir, 'local.db')));
  assert.equal(await connected(companion), false);
  assert.equal((await companion.json('/api/google/drive/token')).status, 409);
  await companion.stop();
  const after = await run.start({ dataDir, dbKey, google: fake.env() });
  assert.equal(await connected(after), false);

  // A store no key opens is erased all the same.
  const lockedDir = tempDir('data');
  fs.writeFileSync(path.join(lockedDir, 'local.db'), seal(Buffer.from(randomHex(32), 'hex'), Buffer.from('{}')));
  const locked = await run.start({ dataDir: lockedDir });
  assert.equal((await locked.request('/api/system/erase-local-data', { method: 'POST' })).status, 200);
  assert.ok(!fs.existsSync(path.join(lockedDir, 'local.db')));
});

test('changes are written one at a time, each whole; a failed write changes nothing', async () => {
  const dir = tempDir('store');
  const key = Buffer.from(randomHex(32), 'hex');
  const steps = loadSteps(path.join(__dirname, '..', 'drizzle_sqlite'));
  const store = new SealedStore({ dir, key, retiredKey: null, steps, log: () => {} });
  await store.open();
  const writes = [];
  for (let i = 0; i < 20; i++) writes.push(store.update((doc) => { doc.google = { n: i }; }));
  await store.idle();
  await Promise.all(writes);
  const reopened = new SealedStore({ dir, key, retiredKey: null, steps, log: () => {} });
  await reopened.open();
  assert.deepEqual(reopened.read().google, { n: 19 });
  assert.deepEqual(fs.readdirSync(dir), ['local.db']);

  // A change whose write fails (the folder has become a file) leaves the
  // document as it was, and the next change is still made.
  fs.renameSync(dir, `${dir}.moved`);
  fs.writeFileSync(dir, '');
  await assert.rejects(store.update((doc) => { doc.google = 'lost'; }));
  assert.deepEqual(store.read().google, { n: 19 });
  fs.rmSync(dir);
  fs.renameSync(`${dir}.moved`, dir);
  await store.update((doc) => { doc.google = { n: 20 }; });
  assert.deepEqual(store.read().google, { n: 20 });
});

test('the migration steps: data only, applied in order, members already present kept', () => {
  const steps = loadSteps(path.join(__dirname, '..', 'drizzle_sqlite'));
  assert.equal(steps[0].version, 1);
  const fresh = { version: 0 };
  assert.equal(applySteps(fresh, steps), true);
  assert.deepEqual(fresh, { version: 1, google: null });
  const kept = { version: 0, google: { refresh_token: 'r' } };
  applySteps(kept, steps);
  assert.deepEqual(kept.google, { refresh_token: 'r' });
  const newer = { version: 99, other: 1 };
  assert.equal(applySteps(newer, steps), false);
  assert.deepEqual(newer, { version: 99, other: 1 });

  const bad = [
    { files: {}, why: 'no step' },
    { files: { '0001_a.json': '{"version":2,"add":{}}' }, why: 'version differs from its name' },
    { files: { '0001_a.json': '{"version":1}' }, why: 'no members' },
    { files: { '0001_a.json': 'not json' }, why: 'not JSON' },
    { files: { '0001_a.json': '{"version":1,"add":{}}', '0001_b.json': '{"version":1,"add":{}}' }, why: 'two steps, one version' },
  ];
  for (const { files, why } of bad) {
    const dir = tempDir('steps');
    for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
    assert.throws(() => loadSteps(dir), StepError, why);
  }
});

test('a companion whose migrations cannot be read does not start', async () => {
  const env = bootEnv({
    secret: randomHex(32),
    dataDir: tempDir('data'),
    port: 1,
    dbKey: randomHex(32),
  });
  env.MIGRATIONS_DIR = tempDir('empty-steps');
  const companion = run.spawn(env);
  const { code } = await companion.exited;
  assert.notEqual(code, 0);
  assert.match(companion.stderr, /no migration/);
});

test('no secret, key or token reached the output of any companion started here', () => {
  run.assertNothingLeaked(fakes.flatMap((f) => f.secrets()));
});
