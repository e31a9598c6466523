'use strict';
// The companion's settings, read once from its environment at start.
//
// The desktop program passes the local secret, the data folder, the
// migrations folder and the database keys; the Google settings belong to the
// installation (none is built in: without a client id, Google sign-in is
// simply not offered). A setting that makes the companion unsafe to run (no
// local secret, an address off the loopback interface) is a ConfigError and
// the companion does not start; a bad key or Google address only switches the
// features that need it off, with a notice that never repeats the value.

const net = require('node:net');
const path = require('node:path');

const DEFAULT_BACKEND_URL = 'http://localhost:4003';
const MIN_SECRET_LENGTH = 32;
const DEFAULT_FOLDER_NAME = 'KESTRO';
const GOOGLE_DEFAULTS = Object.freeze({
  authUrl: 'https://accounts.google.com/o/oauth2/v2/auth',
  tokenUrl: 'https://oauth2.googleapis.com/token',
  driveUrl: 'https://www.googleapis.com',
});

class ConfigError extends Error {}

function stripBrackets(host) {
  return host.startsWith('[') && host.endsWith(']') ? host.slice(1, -1) : host;
}

function isLoopbackHost(host) {
  const bare = stripBrackets(host).toLowerCase();
  if (bare === 'localhost') return true;
  if (net.isIPv4(bare)) return bare.startsWith('127.');
  if (net.isIPv6(bare)) return bare === '::1';
  return false;
}

// The hosts and the port to listen on, from BACKEND_URL. "localhost" means
// both loopback addresses, as a client resolving it may try either.
function listenAddress(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new ConfigError(`BACKEND_URL is not an address: ${JSON.stringify(text)}`);
  }
  if (url.protocol !== 'http:') {
    throw new ConfigError(`BACKEND_URL must be an http address, not ${url.protocol}`);
  }
  if (url.username || url.password) {
    throw new ConfigError('BACKEND_URL must not carry a user name or password');
  }
  const host = stripBrackets(url.hostname);
  if (!isLoopbackHost(host)) {
    throw new ConfigError(
      `BACKEND_URL names ${JSON.stringify(host)}, which is not a loopback address; refusing to listen on it`,
    );
  }
  const port = url.port === '' ? 80 : Number(url.port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    throw new ConfigError(`BACKEND_URL has no usable port: ${JSON.stringify(url.port)}`);
  }
  const hosts = host.toLowerCase() === 'localhost' ? ['127.0.0.1', '::1'] : [host];
  return { hosts, port };
}

// A database key: 64 hexadecimal digits for the 32 bytes of AES-256. The
// retired key may be longer (an older installation's key file); its first 64
// digits are the key.
function parseKey(text, { allowLonger }) {
  if (typeof text !== 'string' || text === '') return { key: null, problem: null };
  const pattern = allowLonger ? /^[0-9a-fA-F]{64,}$/ : /^[0-9a-fA-F]{64}$/;
  if (!pattern.test(text)) return { key: null, problem: 'is not a 64-digit hexadecimal key' };
  return { key: Buffer.from(text.slice(0, 64), 'hex'), problem: null };
}

// Google's addresses may be replaced (tests use fakes on loopback), but a
// client secret or a token is never sent in the clear to another machine.
function checkServiceUrl(name, text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return `${name} is not an address`;
  }
  if (url.protocol === 'https:') return null;
  if (url.protocol === 'http:' && isLoopbackHost(url.hostname)) return null;
  return `${name} must be an https address (plain http only on loopback)`;
}

function googleSettings(env) {
  const pick = (name, fallback) => {
    const value = env[name];
    return typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback;
  };
  const settings = {
    clientId: pick('KESTRO_GOOGLE_CLIENT_ID', ''),
    clientSecret: pick('KESTRO_GOOGLE_CLIENT_SECRET', ''),
    authUrl: pick('KESTRO_GOOGLE_AUTH_URL', GOOGLE_DEFAULTS.authUrl),
    tokenUrl: pick('KESTRO_GOOGLE_TOKEN_URL', GOOGLE_DEFAULTS.tokenUrl),
    driveUrl: pick('KESTRO_GOOGLE_DRIVE_URL', GOOGLE_DEFAULTS.driveUrl).replace(/\/+$/, ''),
    folderName: pick('KESTRO_DRIVE_FOLDER_NAME', DEFAULT_FOLDER_NAME),
    problems: [],
  };
  for (const [name, key] of [
    ['KESTRO_GOOGLE_AUTH_URL', 'authUrl'],
    ['KESTRO_GOOGLE_TOKEN_URL', 'tokenUrl'],
    ['KESTRO_GOOGLE_DRIVE_URL', 'driveUrl'],
  ]) {
    const problem = checkServiceUrl(name, settings[key]);
    if (problem) settings.problems.push(problem);
  }
  settings.configured = settings.clientId !== '' && settings.problems.length === 0;
  return settings;
}

function readConfig(env, appDir) {
  const secret = env.KESTRO_LOCAL_SECRET;
  if (typeof secret !== 'string' || secret === '') {
    throw new ConfigError('KESTRO_LOCAL_SECRET is not set; refusing to start');
  }
  if (secret.length < MIN_SECRET_LENGTH) {
    throw new ConfigError(`KESTRO_LOCAL_SECRET is shorter than ${MIN_SECRET_LENGTH} characters; refusing to start`);
  }
  const listen = listenAddress(env.BACKEND_URL || DEFAULT_BACKEND_URL);

  const notices = [];
  const current = parseKey(env.KESTRO_DB_KEY, { allowLonger: false });
  if (current.problem) notices.push(`KESTRO_DB_KEY ${current.problem}; the store stays closed`);
  const retired = parseKey(env.KESTRO_DB_KEY_RETIRED, { allowLonger: true });
  if (retired.problem) notices.push(`KESTRO_DB_KEY_RETIRED ${retired.problem}; it is not used`);

  const google = googleSettings(env);
  for (const problem of google.problems) notices.push(`${problem}; Google sign-in is off`);

  return {
    secret,
    listen,
    dataDir: path.resolve(env.KESTRO_BACKEND_DATA_DIR || process.cwd()),
    stepsDir: path.resolve(env.MIGRATIONS_DIR || path.join(appDir, 'drizzle_sqlite')),
    dbKey: current.key,
    dbKeyRetired: retired.key,
    google,
    // Passed by the program for features this companion does not have
    // (accounts, messaging, AI summaries); accepted and not used.
    chatModel: env.KESTRO_CHAT_MODEL || '',
    notices,
  };
}

module.exports = { ConfigError, readConfig, listenAddress, isLoopbackHost, parseKey, googleSettings };
