import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { loadNomvex } from './module.mjs';

const nomvex = loadNomvex();
const hex = (s) => new Uint8Array(Buffer.from(s, 'hex'));

function x25519(scalar, point) {
  const out = new Uint8Array(32);
  nomvex.x25519(scalar, point, out);
  return out;
}

test('RFC 7748 vectors of sections 5.2 and 6.1', () => {
  assert.deepEqual(
    x25519(hex('a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4'),
      hex('e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c')),
    hex('c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552'));
  assert.deepEqual(
    x25519(hex('4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d'),
      hex('e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493')),
    hex('95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957'));

  let k = hex('09'.padEnd(64, '0'));
  let u = k.slice();
  for (let i = 1; i <= 1000; i++) {
    const next = x25519(k, u);
    u = k;
    k = next;
    if (i === 1) {
      assert.deepEqual(k, hex('422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079'));
    }
  }
  assert.deepEqual(k, hex('684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51'));

  const base = hex('09'.padEnd(64, '0'));
  const alice = hex('77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a');
  const bob = hex('5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb');
  const alicePublic = x25519(alice, base);
  const bobPublic = x25519(bob, base);
  assert.deepEqual(alicePublic, hex('8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a'));
  assert.deepEqual(bobPublic, hex('de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f'));
  const shared = hex('4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742');
  assert.deepEqual(x25519(alice, bobPublic), shared);
  assert.deepEqual(x25519(bob, alicePublic), shared);
});

test('10,000 random exchanges agree with Node crypto', () => {
  // Random scalars and any 32 bytes as the peer's u-coordinate (bit 255
  // included), imported as JWK. The private JWK needs an x, which Node
  // ignores: it derives the public key from d. (Key generation plus JWK
  // export can deadlock inside Node 20's garbage collector, so neither is
  // used here.)
  const base = new Uint8Array(32);
  base[0] = 9;
  const placeholderX = Buffer.alloc(32).toString('base64url');
  for (let trial = 0; trial < 10000; trial++) {
    const scalar = new Uint8Array(crypto.randomBytes(32));
    const point = new Uint8Array(crypto.randomBytes(32));
    const privateKey = crypto.createPrivateKey({
      key: { kty: 'OKP', crv: 'X25519', d: Buffer.from(scalar).toString('base64url'),
        x: placeholderX },
      format: 'jwk' });
    const publicKey = crypto.createPublicKey({
      key: { kty: 'OKP', crv: 'X25519', x: Buffer.from(point).toString('base64url') },
      format: 'jwk' });
    const expected = crypto.diffieHellman({ privateKey, publicKey });
    assert.deepEqual(x25519(scalar, point), new Uint8Array(expected), `trial ${trial}`);
    if (trial % 10 === 0) {
      const spki = crypto.createPublicKey(privateKey).export({ type: 'spki', format: 'der' });
      assert.deepEqual(x25519(scalar, base), new Uint8Array(spki.subarray(12)));
    }
  }
});

test('argument faults, ignored bits and aliasing', () => {
  const s = crypto.randomBytes(32), p = new Uint8Array(32);
  p[0] = 9;
  const scalar = new Uint8Array(s);
  assert.throws(() => nomvex.x25519(scalar, p), {
    name: 'TypeError', message: 'Expected scalar, point and output as Uint8Array' });
  assert.throws(() => nomvex.x25519(new Uint8Array(16), [9], new Uint8Array(32)), {
    name: 'TypeError', message: 'Expected scalar, point and output as Uint8Array' });
  const out31 = new Uint8Array(31).fill(1);
  assert.throws(() => nomvex.x25519(scalar, p, out31), {
    name: 'RangeError', message: 'X25519 expects a 32-byte scalar, point and output' });
  assert.ok(out31.every((b) => b === 1));

  const expected = x25519(scalar, p);
  const before = scalar.slice();
  const flipped = scalar.slice();
  flipped[0] ^= 7;
  flipped[31] ^= 0xc0;
  assert.deepEqual(x25519(flipped, p), expected);
  assert.deepEqual(scalar, before);
  const high = p.slice();
  high[31] |= 0x80;
  assert.deepEqual(x25519(scalar, high), expected);
  assert.deepEqual(x25519(scalar, new Uint8Array(32)), new Uint8Array(32));
  const alias = scalar.slice();
  nomvex.x25519(alias, p, alias);
  assert.deepEqual(alias, expected);
});
