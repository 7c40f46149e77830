'use strict';
// The client's GraphQL schema and operation documents (app/backend/graphql/), and the one
// validator of those documents. The local server, its tests, the C++ generator and the ctest
// checks all load the documents through this module.
const fs = require('node:fs');
const path = require('node:path');
const {
  buildSchema, parse, validate, getNamedType, isInputObjectType, isNonNullType, Kind,
} = require('graphql');

const CLIENT_DIR = path.join(__dirname, '..', '..', '..', 'app', 'backend', 'graphql');
const SCHEMA_PATH = path.join(CLIENT_DIR, 'schema.graphql');
const DOCUMENTS_DIR = path.join(CLIENT_DIR, 'documents');

const schemas = new Map();

function loadSchema(file = SCHEMA_PATH) {
  if (!schemas.has(file)) schemas.set(file, buildSchema(fs.readFileSync(file, 'utf8')));
  return schemas.get(file);
}

// What the generated C++ can express, beyond what the schema allows: named queries and
// mutations only, one root field each, plain field selections (no aliases, fragments or
// directives), no default values, and root-field arguments that are object literals named
// after their input type.
function clientRuleErrors(schema, document) {
  const errors = [];
  const plainSelections = (where, selectionSet) => {
    for (const selection of selectionSet.selections) {
      if (selection.kind !== Kind.FIELD) {
        errors.push(`${where}: only plain fields may be selected`);
        continue;
      }
      if (selection.alias) errors.push(`${where}: alias ${selection.alias.value} is not supported`);
      if (selection.directives && selection.directives.length) errors.push(`${where}: directives are not supported`);
      if (selection.selectionSet) plainSelections(`${where}.${selection.name.value}`, selection.selectionSet);
    }
  };
  for (const def of document.definitions) {
    if (def.kind !== Kind.OPERATION_DEFINITION) {
      errors.push(`only operations are allowed, found a ${def.kind}`);
      continue;
    }
    const name = def.name ? def.name.value : null;
    if (!name) errors.push('every operation needs a name');
    if (def.operation !== 'query' && def.operation !== 'mutation') errors.push(`${name}: only queries and mutations`);
    if (def.directives && def.directives.length) errors.push(`${name}: directives are not supported`);
    for (const variable of def.variableDefinitions || []) {
      if (variable.defaultValue) errors.push(`${name}: $${variable.variable.name.value} has a default value`);
    }
    const roots = def.selectionSet.selections;
    if (roots.length !== 1) errors.push(`${name}: needs exactly one root field, has ${roots.length}`);
    plainSelections(name, def.selectionSet);
    const rootType = def.operation === 'mutation' ? schema.getMutationType() : schema.getQueryType();
    for (const root of roots) {
      if (root.kind !== Kind.FIELD || !rootType) continue;
      const field = rootType.getFields()[root.name.value];
      for (const arg of root.arguments || []) {
        const argDef = field && field.args.find((a) => a.name === arg.name.value);
        if (!argDef) continue; // the schema validation reports it
        const inputType = getNamedType(argDef.type);
        if (arg.value.kind !== Kind.OBJECT || !isInputObjectType(inputType) || !isNonNullType(argDef.type)
            || inputType.name !== arg.name.value) {
          errors.push(`${name}: argument ${arg.name.value} must be an object literal of the required input type of that name`);
        }
      }
    }
  }
  return errors;
}

// Parses and validates one document text (one file, any number of operations). Answers
// { document, errors }: document is null when the text does not parse; errors lists messages.
function checkDocument(text, schema = loadSchema()) {
  let document;
  try {
    document = parse(text);
  } catch (err) {
    return { document: null, errors: [err.message] };
  }
  const invalid = validate(schema, document).map((e) => e.message);
  return { document, errors: invalid.length ? invalid : clientRuleErrors(schema, document) };
}

// Every document file of the client, validated. Answers
//   { schema, groups: [{ group, file, document, operations: [node] }],
//     operations: Map name -> { group, file, node, text }, errors: ['file: message'] }
// where groups and operations hold the valid files only; text is the operation as written,
// as a document of its own. Operation names must be unique across the files.
function loadDocuments({ schemaFile = SCHEMA_PATH, documentsDir = DOCUMENTS_DIR } = {}) {
  const schema = loadSchema(schemaFile);
  const groups = [];
  const operations = new Map();
  const errors = [];
  const files = fs.readdirSync(documentsDir).filter((f) => f.endsWith('.graphql')).sort();
  for (const file of files) {
    const text = fs.readFileSync(path.join(documentsDir, file), 'utf8');
    const checked = checkDocument(text, schema);
    if (checked.errors.length) {
      for (const e of checked.errors) errors.push(`${file}: ${e}`);
      continue;
    }
    const group = path.basename(file, '.graphql');
    const nodes = checked.document.definitions;
    for (const node of nodes) {
      const name = node.name.value;
      if (operations.has(name)) {
        errors.push(`${file}: operation ${name} is also defined in ${operations.get(name).file}`);
        continue;
      }
      operations.set(name, { group, file, node, text: `${text.slice(node.loc.start, node.loc.end)}\n` });
    }
    groups.push({ group, file, document: checked.document, operations: nodes });
  }
  if (files.length === 0) errors.push(`no documents in ${documentsDir}`);
  return { schema, groups, operations, errors };
}

// The text of every valid client operation, as a document of its own, by operation name.
function loadOperations(options) {
  const { operations } = loadDocuments(options);
  return new Map([...operations.entries()].map(([name, op]) => [name, op.text]).sort(([a], [b]) => a.localeCompare(b)));
}

module.exports = {
  loadSchema, checkDocument, clientRuleErrors, loadDocuments, loadOperations, SCHEMA_PATH, DOCUMENTS_DIR,
};
