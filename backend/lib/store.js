'use strict';
// The companion's store, `local.db` in its data folder: one JSON document
// sealed with AES-256-GCM under the 32 bytes of KESTRO_DB_KEY (format in
// docs/backend-store.md). It never begins like an SQLite file, so the
// desktop program's key rules take it for an encrypted database and never
// make a new key while it exists.
//
// Every change is written whole to a new 0600 file in the same folder and
// renamed over the old one, one change at a time; a reader therefore finds
// either the old or the new document, never a torn one. A store sealed under
// the retired key is rewrapped under the current key when it is opened.
// Without a key, or when the file opens with neither key, the store stays
// closed: nothing is read from it and nothing is written, so a file sealed
// under a key this run does not have is never overwritten.

const crypto = require('node:crypto');
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');

const { applySteps } = require('./steps.js');

const FILE_NAME = 'local.db';
const TEMP_PREFIX = `${FILE_NAME}.tmp-`;
const MAGIC = Buffer.from('KESTROLB', 'ascii');
const FORMAT_VERSION = 1;
const HEADER = Buffer.concat([MAGIC, Buffer.from([FORMAT_VERSION])]);
const NONCE_BYTES = 12;
const TAG_BYTES = 16;

class StoreClosedError extends Error {}
class FormatError extends Error {}

function seal(key, plaintext) {
  const nonce = crypto.randomBytes(NONCE_BYTES);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce, { authTagLength: TAG_BYTES });
  cipher.setAAD(HEADER);
  const body = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  return Buffer.concat([HEADER, nonce, body, cipher.getAuthTag()]);
}

// The plaintext, or null when the key does not open the file.
function unseal(key, sealed) {
  if (sealed.length < HEADER.length + NONCE_BYTES + TAG_BYTES || !sealed.subarray(0, MAGIC.length).equals(MAGIC)) {
    throw new FormatError('not a sealed store');
  }
  if (sealed[MAGIC.length] !== FORMAT_VERSION) {
    throw new FormatError(`sealed store of unknown format ${sealed[MAGIC.length]}`);
  }
  const nonce = sealed.subarray(HEADER.length, HEADER.length + NONCE_BYTES);
  const body = sealed.subarray(HEADER.length + NONCE_BYTES, sealed.length - TAG_BYTES);
  const tag = sealed.subarray(sealed.length - TAG_BYTES);
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce, { authTagLength: TAG_BYTES });
  decipher.setAAD(HEADER);
  decipher.setAuthTag(tag);
  try {
    return Buffer.concat([decipher.update(body), decipher.final()]);
  } catch {
    return null;
  }
}

function parseDocument(plaintext) {
  const doc = JSON.parse(plaintext.toString('utf8'));
  if (typeof doc !== 'object' || doc === null || Array.isArray(doc) || !Number.isInteger(doc.version) || doc.version < 0) {
    throw new FormatError('the sealed document is not a store document');
  }
  return doc;
}

class SealedStore {
  // `log` takes one line of text; it never receives a key or a document.
  constructor({ dir, key, retiredKey, steps, log }) {
    this.dir = dir;
    this.file = path.join(dir, FILE_NAME);
    this.key = key;
    this.retiredKey = retiredKey;
    this.steps = steps;
    this.log = log;
    this.state = key ? 'open' : 'no-key';
    this.document = null;
    this.queue = Promise.resolve();
  }

  get isOpen() {
    return this.state === 'open';
  }

  // A copy of the current document; null while the store is closed.
  read() {
    return this.isOpen ? structuredClone(this.document) : null;
  }

  async open() {
    if (!this.key) {
      this.log('no database key was passed: the store stays closed and Google sign-in is off');
      return;
    }
    await this.removeStaleTemps();
    let sealed;
    try {
      sealed = await fsp.readFile(this.file);
    } catch (err) {
      if (err.code !== 'ENOENT') return this.close(`${FILE_NAME} cannot be read (${err.code || err.message})`);
      this.document = this.fresh();
      return;
    }
    let plaintext;
    let rewrap = false;
    try {
      plaintext = unseal(this.key, sealed);
      if (plaintext === null && this.retiredKey) {
        plaintext = unseal(this.retiredKey, sealed);
        rewrap = plaintext !== null;
      }
      if (plaintext === null) return this.close(`${FILE_NAME} does not open with the keys given; it is left untouched`);
      this.document = parseDocument(plaintext);
    } catch (err) {
      return this.close(`${FILE_NAME} is not a store of this companion (${err.message}); it is left untouched`);
    }
    const upgraded = applySteps(this.document, this.steps);
    if (rewrap || upgraded) {
      try {
        await this.enqueue(() => this.write(this.document));
        if (rewrap) this.log(`${FILE_NAME} was sealed under the retired key and is now sealed under the current key`);
      } catch (err) {
        this.log(`${FILE_NAME} could not be written back (${err.code || err.message}); it is tried again with the next change`);
      }
    }
  }

  // Runs `change` on a copy of the document and writes the result; the new
  // document counts only once it is on disk. Changes run one at a time.
  update(change) {
    return this.enqueue(async () => {
      if (!this.isOpen) throw new StoreClosedError('the store is closed');
      const next = structuredClone(this.document);
      const result = change(next);
      await this.write(next);
      this.document = next;
      return result;
    });
  }

  // Resolves when every change asked for so far has been written or failed.
  idle() {
    return this.enqueue(async () => {});
  }

  // Deletes the store file (whatever key sealed it) and starts again empty.
  erase() {
    return this.enqueue(async () => {
      await fsp.rm(this.file, { force: true });
      await this.removeStaleTemps();
      if (this.key) {
        this.state = 'open';
        this.document = this.fresh();
      }
    });
  }

  fresh() {
    const doc = { version: 0 };
    applySteps(doc, this.steps);
    return doc;
  }

  close(why) {
    this.state = 'unreadable';
    this.document = null;
    this.log(`${why}; Google sign-in is off`);
  }

  enqueue(job) {
    const run = this.queue.then(job);
    this.queue = run.catch(() => {});
    return run;
  }

  async write(doc) {
    await fsp.mkdir(this.dir, { recursive: true, mode: 0o700 });
    const sealed = seal(this.key, Buffer.from(JSON.stringify(doc), 'utf8'));
    const temp = path.join(this.dir, `${TEMP_PREFIX}${process.pid}-${crypto.randomBytes(6).toString('hex')}`);
    let handle;
    try {
      handle = await fsp.open(temp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL, 0o600);
      await handle.chmod(0o600);
      await handle.writeFile(sealed);
      await handle.sync();
      await handle.close();
      handle = null;
      await fsp.rename(temp, this.file);
    } catch (err) {
      if (handle) await handle.close().catch(() => {});
      await fsp.rm(temp, { force: true }).catch(() => {});
      throw err;
    }
    // The rename itself survives a power cut only once the folder is synced.
    try {
      const folder = await fsp.open(this.dir, fs.constants.O_RDONLY);
      await folder.sync().finally(() => folder.close());
    } catch {
      // Some file systems refuse to sync a folder; the rename has happened.
    }
  }

  // Files a write left behind when the process was killed half way.
  async removeStaleTemps() {
    let names = [];
    try {
      names = await fsp.readdir(this.dir);
    } catch {
      return;
    }
    for (const name of names) {
      if (name.startsWith(TEMP_PREFIX)) await fsp.rm(path.join(this.dir, name), { force: true }).catch(() => {});
    }
  }
}

module.exports = { SealedStore, StoreClosedError, seal, unseal, FILE_NAME, MAGIC };
