import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { loadNomvex } from './module.mjs';
import { aesBlock, bigIntToCounter, counterToBigInt, randomBytes, randomInt } from './reference.mjs';

const nomvex = loadNomvex();

function expanded(key) {
  const schedule = new Uint8Array(241);
  nomvex.expand(key, schedule);
  return schedule;
}

function freshState(counter) {
  const state = new Uint8Array(33);
  state.set(counter);
  state[32] = 16;
  return state;
}

function nodeCtr(key, counter, input) {
  const c = crypto.createCipheriv(`aes-${key.length * 8}-ctr`, key, counter);
  return new Uint8Array(Buffer.concat([c.update(input), c.final()]));
}

test('1,000 random streams fed in random pieces match Node and end in the expected state', () => {
  for (let trial = 0; trial < 1000; trial++) {
    const key = randomBytes([16, 24, 32][trial % 3]);
    const counter = randomBytes(16);
    if (trial % 5 === 0) counter.fill(0xff, 8 + (trial % 8)); // carries across the halves
    const length = randomInt(4097);
    const input = randomBytes(length);
    const schedule = expanded(key);
    const state = freshState(counter);
    const output = new Uint8Array(length);
    let pos = 0;
    let calls = 0;
    while (pos < length || calls === 0) {
      const n = Math.min(length - pos, randomInt(Math.max(2, (length >> 2) + 1)));
      nomvex.ctr(schedule, state, input.subarray(pos, pos + n), output.subarray(pos, pos + n));
      pos += n;
      calls++;
    }
    assert.deepEqual(output, nodeCtr(key, counter, input), `trial ${trial}`);

    // The state as arithmetic says it must be: one block per 16 bytes begun.
    const blocks = BigInt(Math.ceil(length / 16));
    const next = counterToBigInt(counter) + blocks;
    assert.deepEqual(state.subarray(0, 16), bigIntToCounter(next), `trial ${trial} counter`);
    const used = length % 16 === 0 ? 16 : length % 16;
    assert.equal(state[32], used, `trial ${trial} used`);
    if (used < 16) {
      assert.deepEqual(state.subarray(16, 32), aesBlock(key, bigIntToCounter(next - 1n)));
    }
  }
});

test('a state with a used count of 17 is refused and nothing changes', () => {
  const schedule = expanded(randomBytes(16));
  const state = freshState(randomBytes(16));
  state[32] = 17;
  const before = state.slice();
  const output = new Uint8Array(20).fill(9);
  assert.throws(() => nomvex.ctr(schedule, state, new Uint8Array(20), output), (e) =>
    e.constructor === Error && e.message === 'AES-CTR operation failed' && e.code === undefined);
  assert.deepEqual(state, before);
  assert.ok(output.every((b) => b === 9));
  schedule[240] = 11;
  state[32] = 16;
  assert.throws(() => nomvex.ctr(schedule, state, new Uint8Array(0), new Uint8Array(0)), {
    message: 'AES-CTR operation failed' });
});

test('in place and an output running into its input give the separate result', () => {
  const key = randomBytes(32), counter = randomBytes(16), plain = randomBytes(300);
  const expected = nodeCtr(key, counter, plain);
  const schedule = expanded(key);
  const same = plain.slice();
  nomvex.ctr(schedule, freshState(counter), same, same);
  assert.deepEqual(same, expected);
  for (const shift of [1, 15, 16, 130]) {
    const buffer = new Uint8Array(300 + shift);
    buffer.set(plain);
    const output = buffer.subarray(shift);
    nomvex.ctr(schedule, freshState(counter), buffer.subarray(0, 300), output);
    assert.deepEqual(output, expected, `shift ${shift}`);
  }
});

test('argument faults and the schedule layout', () => {
  const types = { name: 'TypeError', message: 'Expected schedule, state, input and output as Uint8Array' };
  const sizes = { name: 'RangeError',
    message: 'AES-CTR expects a 241-byte schedule, a 33-byte state and an output matching the input' };
  const s = new Uint8Array(241), st = new Uint8Array(33), d = new Uint8Array(4);
  assert.throws(() => nomvex.ctr(s, st, d), types);
  assert.throws(() => nomvex.ctr(s, [1, 2], d, new Uint8Array(5)), types);
  assert.throws(() => nomvex.ctr(s, st, new Int8Array(4), d), types);
  assert.throws(() => nomvex.ctr(s, st, d, new Uint8Array(5)), sizes);
  assert.throws(() => nomvex.ctr(new Uint8Array(242), st, d, d), sizes);

  // A 16-byte key after a 32-byte one leaves round keys 11 to 14 in place;
  // a schedule viewed at an odd offset is written there and nowhere else.
  const backing = new Uint8Array(260).fill(0xee);
  const schedule = new Uint8Array(backing.buffer, 9, 241);
  nomvex.expand(randomBytes(32), schedule);
  const tail = schedule.slice(176, 240);
  const key = randomBytes(16);
  nomvex.expand(key, schedule);
  assert.deepEqual(schedule.subarray(0, 16), key);
  assert.equal(schedule[240], 10);
  assert.deepEqual(schedule.subarray(176, 240), tail);
  assert.ok(backing.subarray(0, 9).every((b) => b === 0xee));
  assert.ok(backing.subarray(250).every((b) => b === 0xee));
});
