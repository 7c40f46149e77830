#!/usr/bin/env node
// Checks for ctest:
//   check.mjs validate   every operation document passes the client's document validator
//   check.mjs current    regenerating the C++ gives exactly the committed files
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const require = createRequire(path.join(root, 'testing/server/package.json'));
const { loadDocuments } = require(path.join(root, 'testing/server/lib/documents.js'));

const generatedDir = path.join(root, 'app/backend/graphql/generated');

function checkValidate() {
  const { errors, operations } = loadDocuments();
  for (const e of errors) console.error(e);
  if (errors.length) return 1;
  console.log(`${operations.size} operation documents valid`);
  return 0;
}

function checkCurrent() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'graphql-codegen-'));
  try {
    const run = spawnSync(process.execPath, [path.join(here, 'generate.mjs'), '--out', tmp], { encoding: 'utf8' });
    if (run.status !== 0) {
      console.error(run.stdout, run.stderr);
      return 1;
    }
    const list = (dir) => fs.readdirSync(dir).filter((f) => /_graphql\.(h|cpp)$/.test(f)).sort();
    const fresh = list(tmp);
    const committed = list(generatedDir);
    let differences = 0;
    for (const f of new Set([...fresh, ...committed])) {
      const a = fresh.includes(f) ? fs.readFileSync(path.join(tmp, f), 'utf8') : null;
      const b = committed.includes(f) ? fs.readFileSync(path.join(generatedDir, f), 'utf8') : null;
      if (a !== b) {
        differences++;
        console.error(`${f}: ${a === null ? 'no longer generated' : b === null ? 'not committed' : 'differs from a fresh run'}`);
      }
    }
    if (differences) console.error('run: node tools/graphql-codegen/generate.mjs');
    else console.log(`${fresh.length} generated files are current`);
    return differences ? 1 : 0;
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

const mode = process.argv[2];
const checks = { validate: checkValidate, current: checkCurrent };
if (!checks[mode]) {
  console.error('usage: check.mjs validate|current');
  process.exit(2);
}
process.exit(checks[mode]());
