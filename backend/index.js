'use strict';
// The backend companion of kestro desktop: a small HTTP service on the
// loopback interface, started by the desktop program as
// `kestro-backend <folder>/index.js` with its settings in the environment.
// See docs/backend-companion.md for what it serves.

const { main } = require('./lib/main.js');

main(process.env).then((code) => {
  if (code !== 0) process.exitCode = code;
});
