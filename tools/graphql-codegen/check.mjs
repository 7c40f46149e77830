#!/usr/bin/env node
// Checks for ctest:
//   check.mjs validate   every operation document validates against the server schema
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
const { buildSchema, parse, validate, Kind } = require('graphql');

const documentsDir = path.join(root, 'app/backend/graphql/documents');
const generatedDir = path.join(root, 'app/backend/graphql/generated');
const schemaFile = path.join(root, 'testing/server/schema.graphql');

function clientOperations() {
  const ops = new Map();
  for (const file of fs.readdirSync(documentsDir).filter((f) => f.endsWith('.graphql')).sort()) {
    const document = parse(fs.readFileSync(path.join(documentsDir, file), 'utf8'));
    for (const def of document.definitions) {
      if (def.kind === Kind.OPERATION_DEFINITION) ops.set(def.name.value, { file, def, document });
    }
  }
  return ops;
}

function checkValidate() {
  const schema = buildSchema(fs.readFileSync(schemaFile, 'utf8'));
  let failures = 0;
  let count = 0;
  for (const [name, { file, def }] of clientOperations()) {
    count++;
    const errors = validate(schema, { kind: Kind.DOCUMENT, definitions: [def] });
    for (const e of errors) {
      failures++;
      console.error(`${file} ${name}: ${e.message}`);
    }
  }
  if (count !== 32) {
    console.error(`expected 32 operations, found ${count}`);
    return 1;
  }
  console.log(`${count - failures}/${count} documents valid`);
  return failures ? 1 : 0;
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
