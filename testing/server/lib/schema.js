'use strict';
// Loads the SDL schema and the client's operation documents (the ones the C++
// client is generated from), and validates documents against the schema.
const fs = require('node:fs');
const path = require('node:path');
const { buildSchema, parse, validate, Kind } = require('graphql');

const SCHEMA_PATH = path.join(__dirname, '..', 'schema.graphql');
const OPERATIONS_DIR = path.join(__dirname, '..', '..', '..', 'app', 'backend', 'graphql', 'documents');

let cachedSchema = null;

function loadSchema() {
  if (!cachedSchema) {
    cachedSchema = buildSchema(fs.readFileSync(SCHEMA_PATH, 'utf8'));
  }
  return cachedSchema;
}

// Every operation as the text of a document of its own, keyed by operation name.
// The client's files group several operations each; each is cut out as written.
function loadOperations() {
  const out = new Map();
  for (const file of fs.readdirSync(OPERATIONS_DIR).sort()) {
    if (!file.endsWith('.graphql')) continue;
    const text = fs.readFileSync(path.join(OPERATIONS_DIR, file), 'utf8');
    for (const def of parse(text).definitions) {
      if (def.kind !== Kind.OPERATION_DEFINITION || !def.name) {
        throw new Error(`${file}: only named operations are allowed`);
      }
      out.set(def.name.value, `${text.slice(def.loc.start, def.loc.end)}\n`);
    }
  }
  return new Map([...out.entries()].sort(([a], [b]) => a.localeCompare(b)));
}

// Parses and validates one document text. Returns { document, errors } where
// errors is a list of messages (empty when the document is valid).
function checkDocument(text, schema = loadSchema()) {
  let document;
  try {
    document = parse(text);
  } catch (err) {
    return { document: null, errors: [err.message] };
  }
  const errors = validate(schema, document).map((e) => e.message);
  return { document, errors };
}

// The single operation definition of a document (name and kind), or null.
function operationOf(document) {
  const ops = document.definitions.filter((d) => d.kind === Kind.OPERATION_DEFINITION);
  if (ops.length !== 1) return null;
  return { name: ops[0].name ? ops[0].name.value : null, kind: ops[0].operation, node: ops[0] };
}

module.exports = { loadSchema, loadOperations, checkDocument, operationOf, SCHEMA_PATH, OPERATIONS_DIR };
