'use strict';
// The steps that bring an older store document up to date, one JSON file per
// step in the migrations folder ("0001_name.json", applied in number order).
// A step is data, never code: it names the version it brings the document to
// and the members it adds with their initial values; members already present
// are kept. docs/backend-store.md describes the form.

const fs = require('node:fs');
const path = require('node:path');

const STEP_FILE = /^(\d{4})_[a-z0-9_]+\.json$/;

class StepError extends Error {}

function loadSteps(dir) {
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch (err) {
    throw new StepError(`cannot read the migrations folder ${dir}: ${err.code || err.message}`);
  }
  const steps = [];
  for (const name of names.filter((n) => STEP_FILE.test(n)).sort()) {
    const number = Number(STEP_FILE.exec(name)[1]);
    let step;
    try {
      step = JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
    } catch (err) {
      throw new StepError(`migration ${name} cannot be read: ${err.message}`);
    }
    const add = step && step.add;
    if (!step || step.version !== number || typeof add !== 'object' || add === null || Array.isArray(add)) {
      throw new StepError(`migration ${name} must hold {"version": ${number}, "add": {...}}`);
    }
    if (steps.length > 0 && steps[steps.length - 1].version === number) {
      throw new StepError(`two migrations bring the store to version ${number}`);
    }
    steps.push({ version: number, add });
  }
  if (steps.length === 0) throw new StepError(`no migration in ${dir}`);
  return steps;
}

// Applies the steps newer than the document's version; tells whether the
// document changed. A document newer than every step is left as it is.
function applySteps(doc, steps) {
  let changed = false;
  for (const step of steps) {
    if (step.version <= doc.version) continue;
    for (const [member, initial] of Object.entries(step.add)) {
      if (!Object.hasOwn(doc, member)) doc[member] = structuredClone(initial);
    }
    doc.version = step.version;
    changed = true;
  }
  return changed;
}

module.exports = { loadSteps, applySteps, StepError };
