import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadNomvex } from './module.mjs';
import { ige, randomBytes, randomInt } from './reference.mjs';

const nomvex = loadNomvex();
const hex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const counting = (n) => Uint8Array.from({ length: n }, (_, i) => i);

test('known IGE vectors encrypt, decrypt back, and async fills the same bytes', async () => {
  const vectors = [
    [counting(16), counting(32), new Uint8Array(32),
      hex('1a8519a6557be652e9da8e43da4ef4453cf456b4ca488aa383c79c98b34797cb')],
    [hex('5468697320697320616e20696d706c65'),
      hex('6d656e746174696f6e206f6620494745206d6f646520666f72204f70656e5353'),
      hex('99706487a1cde613bc6de0b6f24b1c7aa448c8b9c3403e3467a8cad89340f53b'),
      hex('4c2e204c6574277320686f70652042656e20676f74206974207269676874210a')],
  ];
  for (const [key, iv, plain, cipher] of vectors) {
    const out = new Uint8Array(plain.length);
    assert.equal(nomvex.encrypt(key, iv, plain, out), undefined);
    assert.deepEqual(out, cipher);
    const back = new Uint8Array(plain.length);
    nomvex.decrypt(key, iv, out, back);
    assert.deepEqual(back, plain);

    const asyncOut = new Uint8Array(plain.length);
    assert.equal(await nomvex.encryptAsync(key, iv, plain, asyncOut), undefined);
    assert.deepEqual(asyncOut, cipher);
    const asyncBack = new Uint8Array(plain.length);
    await nomvex.decryptAsync(key, iv, asyncOut, asyncBack);
    assert.deepEqual(asyncBack, plain);
  }
});

test('random cases agree with an IGE built on Node AES, sync and async', async () => {
  for (let trial = 0; trial < 300; trial++) {
    const key = randomBytes([16, 24, 32][trial % 3]);
    const iv = randomBytes(32);
    const plain = randomBytes(16 * randomInt(12));
    const expected = ige(key, iv, plain, true);
    const out = new Uint8Array(plain.length);
    nomvex.encrypt(key, iv, plain, out);
    assert.deepEqual(out, expected, `trial ${trial}`);
    const asyncOut = new Uint8Array(plain.length);
    await nomvex.encryptAsync(key, iv, plain, asyncOut);
    assert.deepEqual(asyncOut, expected);
    const back = new Uint8Array(plain.length);
    await nomvex.decryptAsync(key, iv, out, back);
    assert.deepEqual(back, plain);
  }
});

test('views: in place, at an odd offset, and an output running into its input', () => {
  const key = randomBytes(32), iv = randomBytes(32), plain = randomBytes(160);
  const expected = ige(key, iv, plain, true);
  const keyBefore = key.slice(), ivBefore = iv.slice();

  const same = plain.slice();
  nomvex.encrypt(key, iv, same, same);
  assert.deepEqual(same, expected);

  const big = new Uint8Array(200).fill(0x5a);
  const odd = new Uint8Array(big.buffer, 7, 160);
  odd.set(plain);
  nomvex.encrypt(key, iv, odd, odd);
  assert.deepEqual(odd, expected);
  assert.ok(big.subarray(0, 7).every((b) => b === 0x5a));
  assert.ok(big.subarray(167).every((b) => b === 0x5a));

  for (const shift of [1, 16, 33]) {
    for (const encrypt of [true, false]) {
      const buffer = new Uint8Array(160 + shift);
      buffer.set(plain);
      const input = buffer.subarray(0, 160), output = buffer.subarray(shift, shift + 160);
      (encrypt ? nomvex.encrypt : nomvex.decrypt)(key, iv, input, output);
      assert.deepEqual(output, ige(key, iv, plain, encrypt), `shift ${shift}`);
    }
  }
  assert.deepEqual(key, keyBefore);
  assert.deepEqual(iv, ivBefore);
});

test('argument faults throw their own errors, types before sizes', () => {
  const k = new Uint8Array(16), iv = new Uint8Array(32), d = new Uint8Array(16);
  const types = { name: 'TypeError', message: 'Expected key, iv, input and output as Uint8Array' };
  assert.throws(() => nomvex.encrypt(k, iv, d), types);
  assert.throws(() => nomvex.decrypt(new Uint8ClampedArray(16), iv, d, d), types);
  assert.throws(() => nomvex.encrypt(new Uint8Array(15), iv, d, new DataView(d.buffer)), types);
  assert.throws(() => nomvex.encrypt(new Uint8Array(15), new Uint8Array(31), d, d), {
    name: 'RangeError', message: 'AES key must contain 16, 24 or 32 bytes' });
  assert.throws(() => nomvex.encrypt(k, new Uint8Array(31), d, d), {
    name: 'RangeError', message: 'AES-IGE IV must contain 32 bytes' });
  assert.throws(() => nomvex.encrypt(k, iv, new Uint8Array(17), new Uint8Array(17)), {
    name: 'RangeError',
    message: 'AES-IGE input must contain complete 16-byte blocks and match the output' });
  assert.equal(nomvex.encrypt(k, iv, new Uint8Array(0), new Uint8Array(0), 'ignored'), undefined);

  assert.throws(() => nomvex.expand(new Uint8Array(15), new Uint8Array(241)), {
    name: 'RangeError', message: 'AES key must contain 16, 24 or 32 bytes' });
  assert.throws(() => nomvex.expand(new Uint8ClampedArray(16), new Uint8Array(241)), {
    name: 'TypeError', message: 'Expected key and schedule as Uint8Array' });
  assert.throws(() => nomvex.expand(new Uint8Array(16), new Uint8Array(240)), {
    name: 'RangeError', message: 'AES schedule must contain 241 bytes' });
  let caught;
  try {
    nomvex.encryptAsync(new Uint8Array(15), iv, d, d);
  } catch (e) {
    caught = e;
  }
  assert.equal(caught?.message, 'AES key must contain 16, 24 or 32 bytes');
  assert.equal(caught?.code, undefined);
});

test('an async job works on the bytes of the call and writes only at completion', async () => {
  const key = randomBytes(24), iv = randomBytes(32), plain = randomBytes(64);
  const expected = ige(key, iv, plain, true);
  const input = plain.slice(), output = new Uint8Array(64).fill(7);
  const promise = nomvex.encryptAsync(key, iv, input, output);
  key.fill(0);
  input.fill(0);
  assert.ok(output.every((b) => b === 7));
  assert.equal(await promise, undefined);
  assert.deepEqual(output, expected);

  const same = plain.slice();
  await nomvex.decryptAsync(new Uint8Array(16), iv, same, same);
  assert.deepEqual(same, ige(new Uint8Array(16), iv, plain, false));

  await nomvex.encryptAsync(new Uint8Array(16), iv, new Uint8Array(0), new Uint8Array(0));
});

test('an async job whose output buffer was detached rejects and writes nothing', async () => {
  const output = new Uint8Array(32);
  const promise = nomvex.encryptAsync(new Uint8Array(16), new Uint8Array(32), new Uint8Array(32),
    output);
  structuredClone(output.buffer, { transfer: [output.buffer] });
  assert.equal(output.length, 0);
  await assert.rejects(promise, (e) => e instanceof Error && e.message === 'AES-IGE operation failed'
    && e.code === undefined);
});
