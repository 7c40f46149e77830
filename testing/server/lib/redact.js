'use strict';
// Removes secrets from what the request log keeps. A request that is exactly one of the
// client's operations keeps its variables except the ones that operation declares secret
// (passwords, tokens, codes, keys, message bodies, backup copies, call signals); of any other
// request only the variable names are kept. Walks are bounded in depth and size.
const { parse, print, visit, Kind } = require('graphql');
const { LIMITS } = require('./guards');

const REDACTED = '[redacted]';
const TRUNCATED = '[truncated]';
const MAX_DEPTH = 6;
const MAX_NODES = 2000;

// Every client operation with the variables it must never log. An operation missing here is
// treated as unknown: none of its variable values is kept.
const SECRET_VARIABLES = {
  AcquireRtcAuth: [],
  AddDeviceMutation: ['identityKey', 'notificationToken', 'preKeys'],
  AddGroupConversationParticipantsMutation: [],
  AddMessageMutation: ['message', 'backupMessage'],
  AllDevicesQuery: [],
  AllParticipantsDevicesQuery: [],
  BlobDownloadUrlMutation: [],
  BlobUploadUrlMutation: [],
  ChangePasswordMutation: ['code', 'password'],
  ConsumeSyncEventMutation: [],
  ConversationsQuery: [],
  CreateConversationMutation: [],
  DeleteCoupledConversationMutation: [],
  DeleteDeviceMutation: [],
  DeleteGroupConversationAdminMutation: [],
  DeleteGroupConversationMutation: [],
  DeleteGroupConversationParticipantsMutation: [],
  ForgotPasswordMutation: [],
  GroupContactsQuery: [],
  LoginMutation: ['password'],
  MakeGroupConversationAdminMutation: [],
  MessageReadMutation: [],
  NotifySignalToDevices: ['data'],
  PublicBlobDownloadUrlMutation: [],
  RefreshTokensMutation: ['refreshToken', 'accessToken'],
  ReplacePreKeyMutation: ['newKey'],
  ReservePreKeyMutation: [],
  ResolveRtcUrls: [],
  RestoreDeviceLoginMutation: ['password'],
  SyncEventsQuery: [],
  UpdateGroupConversationMutation: [],
  VersionsQuery: [],
};

// Keys that name a secret wherever they occur (headers, nested values of kept variables).
const SECRET_KEYS = new Set([
  'password', 'accesstoken', 'refreshtoken', 'notificationtoken', 'code', 'backupmessage',
  'messagetls', 'messageolm', 'message', 'pickle', 'key', 'newkey', 'identitykey', 'prekeys',
  'authorization', 'cookie', 'proxy-authorization', 'set-cookie',
]);

// A copy of a JSON value with secret-named keys replaced, cut off below MAX_DEPTH levels and
// after MAX_NODES values in all.
function redactValue(value) {
  let budget = MAX_NODES;
  const walk = (v, depth) => {
    if (budget <= 0) return TRUNCATED;
    budget -= 1;
    if (v === null || typeof v !== 'object') return v;
    if (depth >= MAX_DEPTH) return TRUNCATED;
    if (Array.isArray(v)) {
      const out = [];
      for (const inner of v) {
        if (budget <= 0) { out.push(TRUNCATED); break; }
        out.push(walk(inner, depth + 1));
      }
      return out;
    }
    const out = {};
    for (const key of Object.keys(v)) {
      if (budget <= 0) { out[TRUNCATED] = TRUNCATED; break; }
      out[key] = SECRET_KEYS.has(key.toLowerCase()) ? REDACTED : walk(v[key], depth + 1);
    }
    return out;
  };
  return walk(value, 0);
}

// The variables as the log keeps them. `operationName` is the client operation the request
// was recognised as (null when it was not one of them).
function redactVariables(variables, operationName) {
  if (!variables || typeof variables !== 'object' || Array.isArray(variables)) return REDACTED;
  const secrets = operationName ? SECRET_VARIABLES[operationName] : undefined;
  const out = {};
  let count = 0;
  for (const key of Object.keys(variables)) {
    if (++count > LIMITS.maxFields) { out[TRUNCATED] = TRUNCATED; break; }
    out[key] = !secrets || secrets.includes(key) ? REDACTED : redactValue(variables[key]);
  }
  return out;
}

function redactHeaders(headers) {
  const out = {};
  for (const [key, value] of Object.entries(headers || {})) {
    out[key] = SECRET_KEYS.has(key.toLowerCase()) ? REDACTED : value;
  }
  return out;
}

// The query text as sent, unless it holds string literals: those may carry a password written
// inline, so such a text is kept with every literal replaced. Texts over the size limit or that
// do not parse are not kept.
function redactQuery(text) {
  if (typeof text !== 'string') return text;
  if (text.length > LIMITS.maxDocumentChars) return REDACTED;
  let document;
  try {
    document = parse(text, { maxTokens: LIMITS.maxTokens });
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

// GraphQL's messages for values of the wrong form quote the value, which may be a secret:
// everything from the quoting phrase on is cut.
function redactMessage(message) {
  if (typeof message !== 'string') return message;
  const match = /^(.*?\b(?:got invalid value|found|value:))\s/s.exec(message);
  return match ? `${match[1]} ${REDACTED}` : message;
}

module.exports = {
  redactValue, redactVariables, redactHeaders, redactQuery, redactMessage, REDACTED, TRUNCATED, SECRET_VARIABLES,
};
