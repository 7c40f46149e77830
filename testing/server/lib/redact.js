'use strict';
// Removes secrets from what the request log keeps.
const { parse, print, visit, Kind } = require('graphql');

const REDACTED = '[redacted]';
const SECRET_KEYS = new Set([
  'password', 'accesstoken', 'refreshtoken', 'notificationtoken', 'code', 'backupmessage',
  'messagetls', 'messageolm', 'authorization', 'cookie', 'proxy-authorization', 'set-cookie',
]);

function redactValue(value) {
  if (Array.isArray(value)) return value.map(redactValue);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [key, inner] of Object.entries(value)) {
      out[key] = SECRET_KEYS.has(key.toLowerCase()) ? REDACTED : redactValue(inner);
    }
    return out;
  }
  return value;
}

function redactHeaders(headers) {
  const out = {};
  for (const [key, value] of Object.entries(headers || {})) {
    out[key] = SECRET_KEYS.has(key.toLowerCase()) ? REDACTED : value;
  }
  return out;
}

// The query text as sent, unless it holds string literals: those may carry a
// password written inline, so such a text is kept with every literal replaced.
function redactQuery(text) {
  if (typeof text !== 'string') return text;
  let document;
  try {
    document = parse(text);
  } catch {
    return REDACTED;
  }
  let hasStrings = false;
  const cleaned = visit(document, {
    [Kind.STRING](node) {
      hasStrings = true;
      return { ...node, value: REDACTED, block: false };
    },
  });
  return hasStrings ? print(cleaned) : text;
}

// GraphQL's message for a variable of the wrong form quotes the value, which may be a secret.
function redactMessage(message) {
  if (typeof message !== 'string') return message;
  const match = /^(Variable "\$\w+" got invalid value)\b/.exec(message);
  return match ? `${match[1]} ${REDACTED}` : message;
}

module.exports = { redactValue, redactHeaders, redactQuery, redactMessage, REDACTED };
