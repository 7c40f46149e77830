'use strict';
// The one validator of the client's documents (lib/documents.js), which the server, the C++
// generator and the ctest checks share.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { checkDocument, loadDocuments, loadOperations, SCHEMA_PATH } = require('../lib/documents');

test('the client documents load from app/backend/graphql and pass the validator', () => {
  assert.match(SCHEMA_PATH, /app[\\/]backend[\\/]graphql[\\/]schema\.graphql$/);
  const { errors, operations, groups } = loadDocuments();
  assert.deepEqual(errors, []);
  assert.equal(operations.size, groups.reduce((n, g) => n + g.operations.length, 0));
  // Each operation's text stands alone and passes the validator again.
  for (const [name, text] of loadOperations()) {
    const { document, errors: again } = checkDocument(text);
    assert.deepEqual(again, [], name);
    assert.equal(document.definitions[0].name.value, name);
  }
});

test('the validator rejects documents that do not fit the schema or the generated C++', () => {
  const cases = [
    ['unknown field', 'query A { versions { latestAvailableDesktop nope } }', /Cannot query field "nope"/],
    ['missing required input field',
      'mutation B($e: String!) { login(LoginInput: {email: $e}) { accessToken } }', /password/],
    ['nullable variable for a non-null input field',
      'mutation C($id: String) { reservePreKey(IdInput: {id: $id}) { key } }', /String/],
    ['unknown enum value', 'mutation D { blobUploadUrl(BlobUploadUrlInput: {type: PHOTO}) { url } }', /PHOTO/],
    ['object selected without sub-fields', 'query E { allDevices { notificationConfig } }', /must have a selection/],
    ['syntax error', 'query F { versions { ', /Syntax Error/],
    ['anonymous operation', '{ versions { latestAvailableDesktop } }', /needs a name/],
    ['two root fields', 'query G { versions { latestAvailableDesktop } allDevices { id } }', /exactly one root field/],
    ['alias', 'query H { v: versions { latestAvailableDesktop } }', /alias v/],
    ['fragment', 'query I { versions { ...V } } fragment V on Versions { latestAvailableDesktop }', /only operations|plain fields/],
    ['inline fragment', 'query J { versions { ... on Versions { latestAvailableDesktop } } }', /plain fields/],
    ['directive', 'query K($b: Boolean!) { versions { latestAvailableDesktop @include(if: $b) } }', /directives/],
    ['default value', 'query L($s: Int! = 0) { groupContacts(PaginationInput: {skip: $s, limit: 1}) { id } }', /default value/],
    ['argument given as a variable', 'mutation M($i: IdInput!) { reservePreKey(IdInput: $i) { key } }', /object literal/],
    ['subscription', 'subscription N { syncEvents { id } }', /only queries and mutations/],
  ];
  for (const [name, text, expected] of cases) {
    const { errors } = checkDocument(text);
    assert.ok(errors.some((e) => expected.test(e)), `${name}: ${JSON.stringify(errors)}`);
  }
});

test('an operation name used in two files is refused, and so is an empty folder', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvic-documents-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const versions = 'query VersionsQuery { versions { latestAvailableDesktop } }\n';
  fs.writeFileSync(path.join(dir, 'A.graphql'), versions);
  fs.writeFileSync(path.join(dir, 'B.graphql'), versions);
  const { errors, operations } = loadDocuments({ documentsDir: dir });
  assert.deepEqual(errors, ['B.graphql: operation VersionsQuery is also defined in A.graphql']);
  assert.deepEqual([...operations.keys()], ['VersionsQuery']);

  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvic-documents-'));
  t.after(() => fs.rmSync(empty, { recursive: true, force: true }));
  assert.equal(loadDocuments({ documentsDir: empty }).errors.length, 1);
});
