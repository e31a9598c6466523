import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { loadNomvex, modulePath } from './module.mjs';

const nomvex = loadNomvex();

test('the module links only libc and exports only its two entry points', () => {
  const needed = execFileSync('readelf', ['-d', modulePath], { encoding: 'utf8' })
    .split('\n')
    .filter((line) => line.includes('(NEEDED)'))
    .map((line) => line.match(/\[(.*)\]/)[1]);
  assert.deepEqual(needed, ['libc.so.6']);

  const undefinedSymbols = execFileSync('nm', ['-D', '--undefined-only', modulePath], {
    encoding: 'utf8',
  });
  assert.doesNotMatch(undefinedSymbols, /napi_/);

  const exported = execFileSync('nm', ['-D', '--defined-only', modulePath], { encoding: 'utf8' })
    .trim()
    .split('\n')
    .map((line) => line.trim().split(/\s+/).pop())
    .sort();
  assert.deepEqual(exported, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('the eight methods are enumerable, read-only and fixed', () => {
  assert.equal(
    Object.keys(nomvex).join(','),
    'supported,encrypt,decrypt,encryptAsync,decryptAsync,expand,ctr,x25519',
  );
  for (const name of Object.keys(nomvex)) {
    const d = Object.getOwnPropertyDescriptor(nomvex, name);
    assert.equal(typeof d.value, 'function');
    assert.deepEqual([d.enumerable, d.writable, d.configurable], [true, false, false], name);
  }
  const ctr = nomvex.ctr;
  try {
    nomvex.ctr = () => {};
  } catch {}
  try {
    delete nomvex.ctr;
  } catch {}
  assert.equal(nomvex.ctr, ctr);
});

test('supported is true on this processor whatever it is given', () => {
  assert.equal(nomvex.supported(), true);
  assert.equal(nomvex.supported(1, 'x', {}), true);
});
