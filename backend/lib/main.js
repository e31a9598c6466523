'use strict';
// Start-up: settings, the store, the listeners; and a clean stop on SIGTERM
// or SIGINT. Returns the exit code for a start that fails; a running
// companion ends through its signals.

const http = require('node:http');
const path = require('node:path');

const { ConfigError, readConfig } = require('./config.js');
const { StepError, loadSteps } = require('./steps.js');
const { SealedStore } = require('./store.js');
const { GoogleDrive } = require('./google.js');
const { createHandler, CALLBACK_PATH } = require('./server.js');

const REQUEST_TIMEOUT_MS = 30000;

function log(line) {
  process.stdout.write(`[backend] ${line}\n`);
}

function fail(line) {
  process.stderr.write(`[backend] ${line}\n`);
}

function listen(server, host, port) {
  return new Promise((resolve, reject) => {
    const onError = (err) => {
      server.off('listening', onListening);
      reject(err);
    };
    const onListening = () => {
      server.off('error', onError);
      resolve();
    };
    server.once('error', onError);
    server.once('listening', onListening);
    server.listen({ host, port, exclusive: true });
  });
}

// Listens on every host; for "localhost" an IPv6 loopback that the machine
// does not have is skipped, as long as the IPv4 one works.
async function startListening(hosts, port, handler) {
  const servers = [];
  for (const host of hosts) {
    const server = http.createServer({ requestTimeout: REQUEST_TIMEOUT_MS }, handler);
    try {
      await listen(server, host, port);
      servers.push({ host, server });
    } catch (err) {
      const missingIpv6 = host === '::1' && hosts.length > 1 && ['EADDRNOTAVAIL', 'EAFNOSUPPORT'].includes(err.code);
      if (missingIpv6) continue;
      await Promise.all(servers.map(({ server: s }) => new Promise((done) => s.close(done))));
      throw new Error(`cannot listen on ${host} port ${port}: ${err.code || err.message}`);
    }
  }
  return servers;
}

function hostInUrl(host) {
  return host.includes(':') ? `[${host}]` : host;
}

async function main(env) {
  let config;
  let steps;
  try {
    config = readConfig(env, path.resolve(__dirname, '..'));
    steps = loadSteps(config.stepsDir);
  } catch (err) {
    if (!(err instanceof ConfigError || err instanceof StepError)) throw err;
    fail(err.message);
    return 2;
  }
  for (const notice of config.notices) log(notice);

  const store = new SealedStore({
    dir: config.dataDir,
    key: config.dbKey,
    retiredKey: config.dbKeyRetired,
    steps,
    log,
  });
  await store.open();
  const google = new GoogleDrive({ settings: config.google, store, log });
  if (!config.google.clientId) log('no Google client id is set: Google sign-in is off');

  const handler = createHandler({
    secret: config.secret,
    store,
    google,
    log,
    out: (text) => process.stdout.write(text),
  });
  let servers;
  try {
    servers = await startListening(config.listen.hosts, config.listen.port, handler);
  } catch (err) {
    fail(err.message);
    return 1;
  }
  // Google returns the browser to the IPv4 loopback when we listen there.
  const redirectHost = servers.some(({ host }) => host === '127.0.0.1') ? '127.0.0.1' : servers[0].host;
  google.redirectUri = `http://${hostInUrl(redirectHost)}:${config.listen.port}${CALLBACK_PATH}`;
  for (const { host } of servers) log(`listening on http://${hostInUrl(host)}:${config.listen.port}`);

  const stop = async () => {
    await Promise.all(servers.map(({ server }) => new Promise((done) => server.close(done))));
    await store.idle();
    process.exit(0);
  };
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
  return 0;
}

module.exports = { main };
