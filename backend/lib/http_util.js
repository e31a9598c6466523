'use strict';
// Small pieces of the HTTP side: the local-secret check, bounded bodies and
// replies. Replies never carry CORS headers: no web page may read them.

const crypto = require('node:crypto');

const LOCAL_HEADER = 'x-kestro-local';
const MAX_BODY_BYTES = 64 * 1024;

class BodyTooLargeError extends Error {}

function digest(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest();
}

// Compares in constant time: both sides are hashed first, so neither the
// length nor a common prefix of the secret shows in the time taken.
function makeSecretCheck(secret) {
  const expected = digest(secret);
  return (header) => {
    // A missing header compares as the empty text, which never matches.
    return crypto.timingSafeEqual(digest(typeof header === 'string' ? header : ''), expected);
  };
}

// The whole request body, refused past `limit` bytes (declared or sent).
function readBody(req, limit = MAX_BODY_BYTES) {
  return new Promise((resolve, reject) => {
    const declared = req.headers['content-length'];
    if (declared !== undefined && Number(declared) > limit) {
      reject(new BodyTooLargeError());
      return;
    }
    const chunks = [];
    let size = 0;
    let done = false;
    req.on('data', (chunk) => {
      if (done) return;
      size += chunk.length;
      if (size > limit) {
        done = true;
        reject(new BodyTooLargeError());
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (done) return;
      done = true;
      resolve(Buffer.concat(chunks));
    });
    req.on('error', (err) => {
      if (done) return;
      done = true;
      reject(err);
    });
  });
}

const COMMON_HEADERS = Object.freeze({
  'cache-control': 'no-store',
  'x-content-type-options': 'nosniff',
  'content-security-policy': "default-src 'none'",
});

function send(res, status, type, body, { close = false } = {}) {
  const bytes = Buffer.from(body, 'utf8');
  const headers = { ...COMMON_HEADERS, 'content-type': type, 'content-length': bytes.length };
  // An unread request body would otherwise be taken for the next request.
  if (close) headers.connection = 'close';
  res.writeHead(status, headers);
  res.end(bytes);
}

function sendJson(res, status, value, options) {
  send(res, status, 'application/json; charset=utf-8', JSON.stringify(value), options);
}

function sendHtml(res, status, title, message) {
  const page =
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<title>${title}</title></head><body><h1>${title}</h1><p>${message}</p></body></html>`;
  send(res, status, 'text/html; charset=utf-8', page);
}

module.exports = { LOCAL_HEADER, MAX_BODY_BYTES, BodyTooLargeError, makeSecretCheck, readBody, sendJson, sendHtml };
