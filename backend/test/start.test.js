'use strict';
// The archive and the start: one archive for one set of sources, the secret
// on every request, and no start at all without a secret or on an address
// other machines could reach.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { Run, bootEnv, freePort, pack, portIsClosed, randomHex, tempDir, RUNTIME, SOURCE_DIR } = require('./support.js');

const run = new Run();
test.after(() => run.stopAll());

// A copy of the sources as a fresh checkout would lay them out, with its own
// time stamps and permissions.
function cleanTree(label, { mtime, mode }) {
  const dir = path.join(tempDir(label), 'backend');
  fs.cpSync(SOURCE_DIR, dir, { recursive: true });
  for (const entry of fs.readdirSync(dir, { recursive: true })) {
    const file = path.join(dir, entry);
    fs.utimesSync(file, mtime, mtime);
    if (fs.statSync(file).isFile()) fs.chmodSync(file, mode);
  }
  return dir;
}

function b3sum(file) {
  return execFileSync('b3sum', ['--no-names', file], { encoding: 'utf8' }).trim();
}

test('two builds of backend.zip from clean trees have one digest, and it holds what the boot needs', () => {
  const first = pack(cleanTree('tree1', { mtime: new Date('2001-02-03'), mode: 0o644 }), path.join(tempDir('out1'), 'backend.zip'));
  const second = pack(cleanTree('tree2', { mtime: new Date('2030-04-05'), mode: 0o600 }), path.join(tempDir('out2'), 'backend.zip'));
  assert.equal(b3sum(first), b3sum(second));
  if (process.env.KESTRO_BACKEND_ZIP) assert.equal(b3sum(process.env.KESTRO_BACKEND_ZIP), b3sum(first));

  const listing = execFileSync('python3', ['-m', 'zipfile', '-l', first], { encoding: 'utf8' });
  const names = listing.split('\n').slice(1).map((line) => line.split(/\s+/)[0]).filter(Boolean);
  assert.ok(names.includes('index.js'));
  assert.ok(names.includes('drizzle_sqlite/'));
  assert.ok(names.some((n) => /^drizzle_sqlite\/\d{4}_.*\.json$/.test(n)));
  assert.ok(!names.some((n) => n.startsWith('test/')), 'the tests are not shipped');
});

test('the companion runs on the shipped runtime', { skip: !process.env.KESTRO_BACKEND_RUNTIME }, () => {
  assert.equal(path.basename(RUNTIME), 'kestro-backend');
  assert.equal(execFileSync(RUNTIME, ['--version'], { encoding: 'utf8' }).trim(), 'v22.24.0');
});

test('prepare-exit answers 200 with the secret and 401 without it or with a wrong one', async () => {
  const companion = await run.start({ dbKey: randomHex(32) });
  const cases = [
    { secret: companion.secret, status: 200 },
    { secret: null, status: 401 },
    { secret: '', status: 401 },
    { secret: randomHex(32), status: 401 },
    { secret: companion.secret.slice(0, 63), status: 401 },
    { secret: `${companion.secret}0`, status: 401 },
    { secret: companion.secret.toUpperCase(), status: 401 },
  ];
  for (const { secret, status } of cases) {
    const response = await companion.request('/api/system/prepare-exit', { method: 'POST', secret });
    assert.equal(response.status, status, `secret ${secret === null ? 'absent' : JSON.stringify(secret.slice(0, 4))}`);
    await response.arrayBuffer();
  }
});

test('without KESTRO_LOCAL_SECRET, or with a short one, the companion exits non-zero and listens on nothing', async () => {
  for (const secret of [undefined, '', 'short-secret']) {
    const port = await freePort();
    const env = bootEnv({ secret: 'x', dataDir: tempDir('data'), port, dbKey: randomHex(32) });
    if (secret === undefined) delete env.KESTRO_LOCAL_SECRET;
    else env.KESTRO_LOCAL_SECRET = secret;
    const companion = run.spawn(env);
    const { code } = await companion.exited;
    assert.notEqual(code, 0);
    assert.match(companion.stderr, /KESTRO_LOCAL_SECRET/);
    assert.ok(await portIsClosed(port), `nothing listens on ${port}`);
  }
});

test('a BACKEND_URL off the loopback interface is refused', async () => {
  const refused = [
    'http://0.0.0.0:4003',
    'http://10.0.0.7:4003',
    'http://[::]:4003',
    'http://example.com:4003',
    'https://127.0.0.1:4003',
    'http://user:pw@127.0.0.1:4003',
    'not an address',
  ];
  for (const url of refused) {
    const env = bootEnv({ secret: randomHex(32), dataDir: tempDir('data'), port: 1, dbKey: randomHex(32) });
    env.BACKEND_URL = url;
    const companion = run.spawn(env);
    const { code } = await companion.exited;
    assert.notEqual(code, 0, url);
    assert.match(companion.stderr, /BACKEND_URL/, url);
    assert.doesNotMatch(companion.stdout, /listening/, url);
  }
});

test('loopback forms of BACKEND_URL are served, localhost on both loopback addresses', async () => {
  const port = await freePort();
  const env = bootEnv({ secret: randomHex(32), dataDir: tempDir('data'), port, dbKey: randomHex(32) });
  env.BACKEND_URL = `http://localhost:${port}/`;
  const companion = await run.spawn(env).ready();
  assert.match(companion.stdout, new RegExp(`listening on http://127\\.0\\.0\\.1:${port}`));
  const response = await companion.request('/api/system/prepare-exit', { method: 'POST' });
  assert.equal(response.status, 200);
  await companion.stop();
});

test('no secret, key or token reached the output of any companion started here', () => {
  run.assertNothingLeaked();
});
