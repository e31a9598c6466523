// Independent references built on Node's own AES: IGE from single-block
// ECB, and the counter arithmetic of a carried CTR state.
import crypto from 'node:crypto';

function ecb(key, encrypt) {
  const name = `aes-${key.length * 8}-ecb`;
  const c = encrypt
    ? crypto.createCipheriv(name, key, null)
    : crypto.createDecipheriv(name, key, null);
  c.setAutoPadding(false);
  return c;
}

function xor(a, b) {
  const out = Buffer.alloc(a.length);
  for (let i = 0; i < a.length; i++) out[i] = a[i] ^ b[i];
  return out;
}

// C[i] = E(P[i] ^ C[i-1]) ^ P[i-1] with C0, P0 from the 32-byte IV, and the
// mirror image for decryption.
export function ige(key, iv, input, encrypt) {
  const cipher = ecb(Buffer.from(key), encrypt);
  let prevOut = Buffer.from(iv.subarray(encrypt ? 0 : 16, encrypt ? 16 : 32));
  let prevIn = Buffer.from(iv.subarray(encrypt ? 16 : 0, encrypt ? 32 : 16));
  const out = Buffer.alloc(input.length);
  for (let off = 0; off < input.length; off += 16) {
    const block = Buffer.from(input.subarray(off, off + 16));
    const x = xor(cipher.update(xor(block, prevOut)), prevIn);
    x.copy(out, off);
    prevIn = block;
    prevOut = x;
  }
  return new Uint8Array(out);
}

export function aesBlock(key, block) {
  return new Uint8Array(ecb(Buffer.from(key), true).update(Buffer.from(block)));
}

export function counterToBigInt(bytes) {
  return BigInt('0x' + Buffer.from(bytes).toString('hex'));
}

export function bigIntToCounter(value) {
  const hex = (value & ((1n << 128n) - 1n)).toString(16).padStart(32, '0');
  return new Uint8Array(Buffer.from(hex, 'hex'));
}

export function randomBytes(n) {
  return new Uint8Array(crypto.randomBytes(n));
}

export function randomInt(n) {
  return crypto.randomInt(n);
}
