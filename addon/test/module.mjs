// Loads the add-on for the tests: NOMVEX_MODULE names the built module,
// by default the one scripts/test-addon.sh builds.
import { fileURLToPath } from 'node:url';
import path from 'node:path';

export const modulePath =
  process.env.NOMVEX_MODULE ??
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build-addon/nomvex.node');

export function loadNomvex() {
  const module = { exports: {} };
  process.dlopen(module, modulePath);
  return module.exports;
}
