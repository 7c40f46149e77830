#!/usr/bin/env node
'use strict';
// Validates every client operation document against schema.graphql.
// Exit status 0 when all are valid, 1 otherwise.
const { loadOperations, checkDocument, operationOf } = require('./lib/schema');

let failed = 0;
const ops = loadOperations();
for (const [file, text] of ops) {
  const { document, errors } = checkDocument(text);
  const op = document && operationOf(document);
  if (document && (!op || op.name !== file)) {
    errors.push(`expected one operation named ${file}`);
  }
  if (errors.length) {
    failed++;
    console.error(`${file}: ${errors.join('; ')}`);
  }
}
console.log(`${ops.size - failed}/${ops.size} operation documents valid`);
process.exit(failed ? 1 : 0);
