'use strict';
// Test support: the companion as the program starts it (the runtime, the
// index.js of the packed archive, the environment of the boot), free loopback
// ports, temporary folders, and a record of every output so a test can prove
// that no secret ever reached it.
//
// KESTRO_BACKEND_ZIP names the archive the build packed; without it the
// archive is packed from the sources here. KESTRO_BACKEND_RUNTIME names the
// runtime shipped beside the program; without it the runtime running the
// tests starts the companion.

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SOURCE_DIR = path.resolve(__dirname, '..');
const REPO_DIR = path.resolve(SOURCE_DIR, '..');
const PACK_SCRIPT = path.join(REPO_DIR, 'scripts', 'pack_backend.py');
const RUNTIME = process.env.KESTRO_BACKEND_RUNTIME || process.execPath;
// Nothing listens there: a Google address left at this value fails at once.
const CLOSED_PORT_URL = 'http://127.0.0.1:9';
// A guard against a hang, not a wait: a companion starts in well under this.
const START_LIMIT_MS = 20000;

const temporaryDirs = [];
process.on('exit', () => {
  for (const dir of temporaryDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function tempDir(label = 'tmp') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kestro-backend-${label}-`));
  temporaryDirs.push(dir);
  return dir;
}

function pack(sourceDir, zipPath) {
  execFileSync('python3', [PACK_SCRIPT, sourceDir, zipPath]);
  return zipPath;
}

let unpacked = null;
// The folder that holds index.js and drizzle_sqlite, unpacked from the archive.
function backendFolder() {
  if (unpacked) return unpacked;
  const zip = process.env.KESTRO_BACKEND_ZIP || pack(SOURCE_DIR, path.join(tempDir('zip'), 'backend.zip'));
  const dir = tempDir('app');
  execFileSync('python3', ['-m', 'zipfile', '-e', zip, dir]);
  unpacked = dir;
  return dir;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portIsClosed(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.once('error', () => resolve(true));
  });
}

function randomHex(bytes) {
  return crypto.randomBytes(bytes).toString('hex');
}

// The environment the desktop program's boot gives the companion.
function bootEnv({ secret, dataDir, port, dbKey, retiredKey, google = {} }) {
  const env = {
    NODE_ENV: 'production',
    JWT_SECRET: randomHex(48),
    KESTRO_BACKEND_DATA_DIR: dataDir,
    MIGRATIONS_DIR: path.join(backendFolder(), 'drizzle_sqlite'),
    KESTRO_LOCAL_SECRET: secret,
    KESTRO_CHAT_MODEL: 'qwen2.5:3b',
    BACKEND_URL: `http://127.0.0.1:${port}`,
    KESTRO_GOOGLE_AUTH_URL: `${CLOSED_PORT_URL}/auth`,
    KESTRO_GOOGLE_TOKEN_URL: `${CLOSED_PORT_URL}/token`,
    KESTRO_GOOGLE_DRIVE_URL: CLOSED_PORT_URL,
    ...google,
  };
  if (dbKey) env.KESTRO_DB_KEY = dbKey;
  if (retiredKey) env.KESTRO_DB_KEY_RETIRED = retiredKey;
  return env;
}

class Companion {
  constructor(child, port, secret) {
    this.child = child;
    this.port = port;
    this.secret = secret;
    this.base = `http://127.0.0.1:${port}`;
    this.stdout = '';
    this.stderr = '';
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({ code, signal }));
    });
    child.stdout.setEncoding('utf8').on('data', (text) => {
      this.stdout += text;
    });
    child.stderr.setEncoding('utf8').on('data', (text) => {
      this.stderr += text;
    });
  }

  get output() {
    return this.stdout + this.stderr;
  }

  // Resolves once the companion says it listens; rejects when it ends first.
  ready() {
    return new Promise((resolve, reject) => {
      const guard = setTimeout(() => reject(new Error(`the companion did not start:\n${this.output}`)), START_LIMIT_MS);
      const check = () => {
        if (!this.stdout.includes('listening on')) return;
        clearTimeout(guard);
        this.child.stdout.off('data', check);
        resolve(this);
      };
      this.child.stdout.on('data', check);
      this.exited.then((state) => {
        clearTimeout(guard);
        reject(new Error(`the companion ended (${JSON.stringify(state)}):\n${this.output}`));
      });
      check();
    });
  }

  // A request; with the local secret unless `secret` says otherwise (null:
  // no header at all).
  request(pathAndQuery, { method = 'GET', secret = this.secret, body, headers = {} } = {}) {
    const all = { ...headers };
    if (secret !== null) all['x-kestro-local'] = secret;
    return fetch(`${this.base}${pathAndQuery}`, { method, headers: all, body, redirect: 'manual' });
  }

  async json(pathAndQuery, options) {
    const response = await this.request(pathAndQuery, options);
    return { status: response.status, body: await response.json(), headers: response.headers };
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    return this.exited;
  }
}

// One test file's companions: each start is recorded with the values it must
// never print.
class Run {
  constructor() {
    this.companions = [];
    this.sensitive = new Set();
  }

  never(...values) {
    for (const value of values) if (value) this.sensitive.add(String(value));
  }

  spawn(env, args = [path.join(backendFolder(), 'index.js')]) {
    this.never(env.KESTRO_LOCAL_SECRET, env.KESTRO_DB_KEY, env.KESTRO_DB_KEY_RETIRED, env.JWT_SECRET);
    this.never(env.KESTRO_GOOGLE_CLIENT_SECRET);
    const port = Number(/:(\d+)\/?$/.exec(env.BACKEND_URL || '')?.[1] || 0);
    const child = spawn(RUNTIME, args, {
      env,
      cwd: env.KESTRO_BACKEND_DATA_DIR || os.tmpdir(),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const companion = new Companion(child, port, env.KESTRO_LOCAL_SECRET);
    this.companions.push(companion);
    return companion;
  }

  // Starts a companion with the boot's environment; `options` as bootEnv,
  // each left out made up here.
  async start(options = {}) {
    const settings = {
      secret: randomHex(32),
      dataDir: options.dataDir || tempDir('data'),
      port: await freePort(),
      ...options,
    };
    return this.spawn(bootEnv(settings)).ready();
  }

  async stopAll() {
    await Promise.all(this.companions.map((c) => c.stop()));
  }

  assertNothingLeaked(extra = []) {
    this.never(...extra);
    const everything = this.companions.map((c) => c.output).join('\n');
    for (const value of this.sensitive) {
      assert.ok(!everything.includes(value), `a secret value reached the companion's output: ${value.slice(0, 6)}…`);
    }
  }
}

module.exports = {
  Run,
  backendFolder,
  bootEnv,
  freePort,
  pack,
  portIsClosed,
  randomHex,
  tempDir,
  RUNTIME,
  SOURCE_DIR,
  CLOSED_PORT_URL,
};
