'use strict';
// The endpoints the program calls besides Google: crash relay, recent
// conversations; and what every endpoint shares: the secret first, the body
// limit, no CORS.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const test = require('node:test');

const { Run, randomHex, tempDir } = require('./support.js');
const { seal } = require('../lib/store.js');

const run = new Run();
test.after(() => run.stopAll());

// One companion for this file, holding a Drive grant from the start.
const storeFile = path.join(tempDir('data'), 'local.db');
let shared = null;
async function companion() {
  if (shared) return shared;
  const dbKey = randomHex(32);
  const grant = { refresh_token: 'stored-refresh-token', email: 'kept@example.com', folder: null };
  fs.writeFileSync(storeFile, seal(Buffer.from(dbKey, 'hex'), Buffer.from(JSON.stringify({ version: 1, google: grant }))), {
    mode: 0o600,
  });
  shared = await run.start({ dbKey, dataDir: path.dirname(storeFile) });
  return shared;
}

const ENDPOINTS = [
  ['POST', '/api/system/prepare-exit'],
  ['POST', '/api/system/crash-relay'],
  ['POST', '/api/system/erase-local-data'],
  ['GET', '/api/whatsapp/recent'],
  ['GET', '/api/auth/google?purpose=drive'],
  ['DELETE', '/api/auth/google?purpose=drive'],
  ['GET', '/api/auth/google/status'],
  ['GET', '/api/google/drive/token'],
  ['GET', '/api/google/drive/sync-folder'],
  ['GET', '/no/such/path'],
  ['OPTIONS', '/api/system/prepare-exit'],
  ['POST', '/api/auth/google/callback'],
];

test('crash-relay prints exactly one "[crash-relay] " line holding the record', async () => {
  const c = await companion();
  const record = {
    kind: 'rust_panic',
    message: 'line one\nline two',
    location: 'src/main.rs:1:2',
    thread: 'main',
    version: '0.1.15',
    os: 'windows',
    at: 'epoch:1700000000',
  };
  const before = c.stdout.length;
  const response = await c.request('/api/system/crash-relay', {
    method: 'POST',
    body: JSON.stringify(record),
    headers: { 'content-type': 'application/json' },
  });
  assert.equal(response.status, 200);
  await c.request('/api/system/prepare-exit', { method: 'POST' });
  const lines = c.stdout.slice(before).split('\n').filter((l) => l.startsWith('[crash-relay] '));
  assert.equal(lines.length, 1);
  assert.deepEqual(JSON.parse(lines[0].slice('[crash-relay] '.length)), record);

  for (const body of ['', 'not json', '[1,2]', '"text"']) {
    const refused = await c.request('/api/system/crash-relay', { method: 'POST', body });
    assert.equal(refused.status, 400, JSON.stringify(body));
  }
  assert.equal(c.stdout.split('\n').filter((l) => l.startsWith('[crash-relay] ')).length, 1);
});

test('whatsapp/recent answers an empty list', async () => {
  const { status, body } = await (await companion()).json('/api/whatsapp/recent');
  assert.equal(status, 200);
  assert.deepEqual(body, []);
});

// A body sent in pieces, so no length is declared up front.
function postChunked(c, target, bytes) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: c.port, path: target, method: 'POST', headers: { 'x-kestro-local': c.secret } },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      },
    );
    req.on('error', (err) => (err.code === 'EPIPE' || err.code === 'ECONNRESET' ? resolve('reset') : reject(err)));
    for (let sent = 0; sent < bytes; sent += 4096) req.write(Buffer.alloc(Math.min(4096, bytes - sent), 0x61));
    req.end();
  });
}

test('bodies over 64 KiB get 413 and are not acted on', async () => {
  const c = await companion();
  const before = c.stdout.length;
  const big = `{"kind":"${'x'.repeat(70 * 1024)}"}`;
  const declared = await c.request('/api/system/crash-relay', { method: 'POST', body: big });
  assert.equal(declared.status, 413);
  assert.equal(await postChunked(c, '/api/system/crash-relay', 70 * 1024), 413);
  const limit = await c.request('/api/system/crash-relay', {
    method: 'POST',
    body: `{"k":"${'y'.repeat(64 * 1024 - 10)}"}`,
  });
  assert.equal(limit.status, 200, 'a body of exactly 64 KiB is taken');
  assert.equal(c.stdout.slice(before).split('\n').filter((l) => l.startsWith('[crash-relay] ')).length, 1);
});

test('every request but the sign-in return needs the secret: 401 and nothing happens', async () => {
  const c = await companion();
  const before = c.stdout.length;
  const stored = fs.readFileSync(storeFile);
  for (const [method, target] of ENDPOINTS) {
    for (const secret of [null, randomHex(32)]) {
      const body = method === 'POST' ? '{"kind":"x"}' : undefined;
      const response = await c.request(target, { method, secret, body });
      assert.equal(response.status, 401, `${method} ${target}`);
      assert.deepEqual(await response.json(), { error: 'Unauthorized' });
    }
  }
  assert.equal(c.stdout.slice(before), '', 'nothing was done');
  assert.ok(fs.readFileSync(storeFile).equals(stored), 'neither erased nor forgotten');
  assert.equal((await c.json('/api/auth/google/status')).body.data.drive.accountEmail, 'kept@example.com');
  // The oversized body of a caller without the secret is not even read.
  assert.equal((await c.request('/api/system/crash-relay', { method: 'POST', secret: null, body: 'z'.repeat(70 * 1024) })).status, 401);
});

test('no reply carries a CORS header, whatever the request claims to come from', async () => {
  const c = await companion();
  for (const [method, target] of ENDPOINTS) {
    for (const secret of [c.secret, null]) {
      const response = await c.request(target, {
        method,
        secret,
        headers: { origin: 'https://evil.example', 'access-control-request-method': 'POST' },
        body: method === 'POST' ? '{}' : undefined,
      });
      await response.arrayBuffer();
      for (const name of response.headers.keys()) assert.ok(!name.startsWith('access-control-'), `${method} ${target}: ${name}`);
    }
  }
});

test('unknown paths answer 404 and known paths with another method 405', async () => {
  const c = await companion();
  assert.equal((await c.request('/api/nothing')).status, 404);
  assert.equal((await c.request('/api/whatsapp/recent', { method: 'POST' })).status, 405);
  assert.equal((await c.request('/api/system/prepare-exit')).status, 405);
});

test('no secret, key or token reached the output of any companion started here', () => {
  run.assertNothingLeaked(['stored-refresh-token']);
});
