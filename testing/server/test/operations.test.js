'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Kind, isNonNullType, getNamedType } = require('graphql');
const { loadSchema, loadOperations, checkDocument, operationOf } = require('../lib/schema');

const ops = loadOperations();

test('all client operation documents validate against the schema', () => {
  assert.equal(ops.size, 32);
  const kinds = { query: 0, mutation: 0 };
  for (const [file, text] of ops) {
    const { document, errors } = checkDocument(text);
    assert.deepEqual(errors, [], `${file} is not valid`);
    const op = operationOf(document);
    assert.ok(op, `${file} holds one operation`);
    assert.equal(op.name, file);
    kinds[op.kind]++;
    assert.equal(op.node.selectionSet.selections.length, 1, `${file} has one root field`);
  }
  assert.deepEqual(kinds, { query: 7, mutation: 25 });
});

test('root field arguments are named after their input type', () => {
  const schema = loadSchema();
  for (const [file, text] of ops) {
    const op = operationOf(checkDocument(text).document);
    const root = op.node.selectionSet.selections[0];
    const rootType = op.kind === 'query' ? schema.getQueryType() : schema.getMutationType();
    const field = rootType.getFields()[root.name.value];
    for (const arg of root.arguments) {
      assert.equal(arg.value.kind, Kind.OBJECT, `${file}: argument is an object literal`);
      const def = field.args.find((a) => a.name === arg.name.value);
      assert.ok(isNonNullType(def.type));
      assert.equal(getNamedType(def.type).name, arg.name.value, `${file}: argument name`);
    }
  }
});

test('the checker rejects documents that do not fit the schema', () => {
  const cases = [
    ['unknown field', 'query A { versions { latestAvailableDesktop nope } }'],
    ['missing required input field',
      'mutation B($e: String!) { login(LoginInput: {email: $e}) { accessToken } }'],
    ['nullable variable for a non-null input field',
      'mutation C($id: String) { reservePreKey(IdInput: {id: $id}) { key } }'],
    ['unknown enum value', 'mutation D { blobUploadUrl(BlobUploadUrlInput: {type: PHOTO}) { url } }'],
    ['object selected without sub-fields', 'query E { allDevices { notificationConfig } }'],
    ['syntax error', 'query F { versions { '],
  ];
  for (const [name, text] of cases) {
    assert.notDeepEqual(checkDocument(text).errors, [], name);
  }
});
