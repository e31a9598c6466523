import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Worker } from 'node:worker_threads';
import { loadNomvex, modulePath } from './module.mjs';
import { ige, randomBytes } from './reference.mjs';

// Each worker loads the module into its own environment and keeps several
// jobs in flight; the main thread keeps using its own copy meanwhile.
const workerSource = `
  const { parentPort, workerData } = require('node:worker_threads');
  const m = { exports: {} };
  process.dlopen(m, workerData.modulePath);
  const nomvex = m.exports;
  (async () => {
    const results = await Promise.all(workerData.jobs.map(async ({ key, iv, input }) => {
      const out = new Uint8Array(input.length);
      await nomvex.encryptAsync(key, iv, input, out);
      const back = new Uint8Array(input.length);
      await nomvex.decryptAsync(key, iv, out, back);
      return { out, back };
    }));
    parentPort.postMessage({ keys: Object.keys(nomvex).join(','), results });
  })();
`;

test('four workers loading the module run concurrent jobs correctly', async () => {
  const nomvex = loadNomvex();
  const work = Array.from({ length: 4 }, () =>
    Array.from({ length: 25 }, (_, i) => ({
      key: randomBytes([16, 24, 32][i % 3]),
      iv: randomBytes(32),
      input: randomBytes(16 * (1 + (i % 40))),
    })));
  const runs = work.map((jobs) => new Promise((resolve, reject) => {
    const w = new Worker(workerSource, { eval: true, workerData: { modulePath, jobs } });
    w.once('message', resolve);
    w.once('error', reject);
  }));
  // The first environment's methods keep working during the registrations.
  for (let i = 0; i < 50; i++) {
    const key = randomBytes(16), iv = randomBytes(32), input = randomBytes(64);
    const out = new Uint8Array(64);
    await nomvex.encryptAsync(key, iv, input, out);
    assert.deepEqual(out, ige(key, iv, input, true));
  }
  const answers = await Promise.all(runs);
  answers.forEach((answer, w) => {
    assert.equal(answer.keys, 'supported,encrypt,decrypt,encryptAsync,decryptAsync,expand,ctr,x25519');
    answer.results.forEach(({ out, back }, i) => {
      const { key, iv, input } = work[w][i];
      assert.deepEqual(out, ige(key, iv, input, true), `worker ${w} job ${i}`);
      assert.deepEqual(back, input);
    });
  });
});
