'use strict';
// What a request must look like before the server does any work for it: a loopback Host (a
// web page reaching this server through a rebound DNS name sends its own name), a JSON content
// type (a page can post text/plain across origins without asking, never application/json), no
// foreign Origin on the control interface, and a GraphQL document of bounded size and shape.
const { Kind } = require('graphql');

const LOOPBACK_NAMES = new Set(['127.0.0.1', 'localhost', '[::1]']);

// Document limits. The client's largest document (SyncEventsQuery) has fewer than 1,000
// tokens, 4 levels and about 200 fields; every client document has one root field.
const LIMITS = {
  maxDocumentChars: 32 * 1024,
  maxTokens: 4000,
  maxOperations: 5,
  maxRootFields: 5,
  maxDepth: 8,
  maxFields: 1000,
};

// "127.0.0.1:4000", "localhost", "[::1]:4000": a loopback name and an optional port.
function isLoopbackHost(host) {
  if (typeof host !== 'string') return false;
  const match = /^(\[[^\]]*\]|[^:]*)(?::(\d{1,5}))?$/.exec(host.trim().toLowerCase());
  return !!match && LOOPBACK_NAMES.has(match[1]);
}

// An Origin header that names a page served from this machine's loopback address.
function isLoopbackOrigin(origin) {
  if (typeof origin !== 'string') return false;
  let url;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') && url.pathname === '/' && isLoopbackHost(url.host);
}

// The media type must be exactly application/json; parameters (charset) may follow.
function isJsonContentType(header) {
  if (typeof header !== 'string') return false;
  return header.split(';')[0].trim().toLowerCase() === 'application/json';
}

// Measures a parsed document without walking any part twice (fragments are measured once and
// remembered; a fragment cycle counts as too deep). Answers the first limit it breaks, or null.
function documentLimitError(document, limits = LIMITS) {
  const fragments = new Map();
  const operations = [];
  for (const def of document.definitions) {
    if (def.kind === Kind.FRAGMENT_DEFINITION) fragments.set(def.name.value, def);
    else if (def.kind === Kind.OPERATION_DEFINITION) operations.push(def);
  }
  if (operations.length > limits.maxOperations) {
    return `A document may hold at most ${limits.maxOperations} operations`;
  }

  const measured = new Map(); // fragment name -> { depth, fields, roots }
  const inProgress = new Set();
  // depth: levels of selection sets; fields: all fields; roots: fields at this set's own level.
  const measureSet = (selectionSet) => {
    let depth = 0;
    let fields = 0;
    let roots = 0;
    for (const selection of selectionSet.selections) {
      let inner;
      if (selection.kind === Kind.FIELD) {
        inner = selection.selectionSet ? measureSet(selection.selectionSet) : { depth: 0, fields: 0 };
        depth = Math.max(depth, inner.depth);
        fields += 1 + inner.fields;
        roots += 1;
        continue;
      }
      inner = selection.kind === Kind.INLINE_FRAGMENT ? measureSet(selection.selectionSet)
        : measureFragment(selection.name.value);
      depth = Math.max(depth, inner.depth - 1);
      fields += inner.fields;
      roots += inner.roots;
    }
    return { depth: depth + 1, fields: Math.min(fields, Number.MAX_SAFE_INTEGER), roots };
  };
  const measureFragment = (name) => {
    if (measured.has(name)) return measured.get(name);
    const def = fragments.get(name);
    if (!def) return { depth: 1, fields: 0, roots: 0 }; // validation reports unknown fragments
    if (inProgress.has(name)) return { depth: Infinity, fields: Infinity, roots: Infinity };
    inProgress.add(name);
    const result = measureSet(def.selectionSet);
    inProgress.delete(name);
    measured.set(name, result);
    return result;
  };

  for (const op of operations) {
    const { depth, fields, roots } = measureSet(op.selectionSet);
    if (roots > limits.maxRootFields) return `An operation may select at most ${limits.maxRootFields} root fields`;
    if (depth > limits.maxDepth) return `Selections may nest at most ${limits.maxDepth} levels deep`;
    if (fields > limits.maxFields) return `An operation may select at most ${limits.maxFields} fields`;
  }
  return null;
}

module.exports = { LIMITS, isLoopbackHost, isLoopbackOrigin, isJsonContentType, documentLimitError };
