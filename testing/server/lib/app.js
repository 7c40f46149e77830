'use strict';
// The HTTP side of the local server: GraphQL over POST /graphql, tenant
// resolution, the realtime websocket upgrade and, when enabled, the control
// interface for tests.
const http = require('node:http');
const { parse, print, validate, execute, getOperationAST, getVariableValues, GraphQLError } = require('graphql');
const { loadSchema, loadDocuments } = require('./documents');
const { Store } = require('./store');
const { TokenIssuer } = require('./tokens');
const { ApiError, Errors } = require('./errors');
const { makeRoot } = require('./resolvers');
const { Realtime, REALTIME_PATH } = require('./realtime');
const { Calls } = require('./calls');
const { handleControl, CONTROL_PREFIX } = require('./control');
const { BlobStore } = require('./blobs');
const { OutsideServices } = require('./outside');
const { redactVariables, redactHeaders, redactQuery, redactMessage } = require('./redact');
const { Throttle } = require('./throttle');
const { Silence } = require('./silence');
const { LIMITS, isLoopbackHost, isLoopbackOrigin, isJsonContentType, documentLimitError } = require('./guards');

const MAX_BODY_BYTES = 10 * 1024 * 1024;
// A body over MAX_BODY_BYTES is still read (and dropped) up to this size, so that the client
// gets its 413 answer instead of a connection reset; past it the connection is cut.
const MAX_DISCARD_BYTES = 64 * 1024 * 1024;
const MAX_LOG_ENTRIES = 5000;
const HOST = '127.0.0.1';

function sendJson(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

// Sends the JSON answer slowly: what comes up to the end of the first `after` text (nothing without
// one) at once, then `bytes` bytes (one unless told) every `intervalMs` until it is all out or the
// client went away (a server that dribbles its answer, or a slow link at a steady rate). With
// `stallMs`, nothing more goes out for that long once `stallAfterMs` of the answer have passed (a
// link that stalls inside an answer); with `resetAfterMs`, the connection is cut off that long
// after the answer began.
function dribbleJson(res, status, body, { intervalMs, after, bytes: step = 1, stallAfterMs, stallMs, resetAfterMs }) {
  const bytes = Buffer.from(JSON.stringify(body));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': bytes.length });
  let at = 0;
  if (after) {
    const found = bytes.indexOf(after);
    if (found >= 0) at = found + Buffer.byteLength(after);
  }
  if (at > 0) res.write(bytes.subarray(0, at));
  const began = Date.now();
  if (resetAfterMs !== undefined) {
    const reset = setTimeout(() => res.socket?.destroy(), resetAfterMs);
    res.on('close', () => clearTimeout(reset));
  }
  const timer = setInterval(() => {
    const into = Date.now() - began;
    if (stallMs && into >= stallAfterMs && into < stallAfterMs + stallMs && at < bytes.length && !res.destroyed) return;
    if (res.destroyed || at >= bytes.length) {
      clearInterval(timer);
      if (!res.destroyed) res.end();
      return;
    }
    res.write(bytes.subarray(at, at + step));
    at += step;
  }, intervalMs);
  res.on('close', () => clearInterval(timer));
}

const dribbleOf = (rule) => ({
  intervalMs: rule.dribbleMs, after: rule.dribbleAfter, bytes: rule.dribbleBytes,
  stallAfterMs: rule.stallAfterMs, stallMs: rule.stallMs, resetAfterMs: rule.resetAfterMs,
});

function requestError(code, message) {
  return { errors: [{ message, extensions: { code, message } }] };
}

const bodyTooLarge = () => requestError('PAYLOAD_TOO_LARGE', `A request body may be at most ${MAX_BODY_BYTES} bytes`);

// The request body as text, or null when it is larger than MAX_BODY_BYTES.
function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_DISCARD_BYTES) {
        req.destroy();
        reject(new Error('body far too large'));
        return;
      }
      if (size <= MAX_BODY_BYTES) chunks.push(chunk);
      else chunks.length = 0;
    });
    req.on('end', () => resolve(size > MAX_BODY_BYTES ? null : Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Whether the announced length is already past what readBody would read before cutting.
const announcedFarTooLarge = (req) => Number(req.headers['content-length']) > MAX_DISCARD_BYTES;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class LocalApiServer {
  // `limits`: the guessing limits of lib/throttle.js (DEFAULT_LIMITS), any of them.
  constructor({ control = false, accessLifetimeSec, refreshLifetimeSec, now, dataDir, limits, gifApiKey } = {}) {
    this.controlEnabled = control;
    this.schema = loadSchema();
    // The client's operations as printed, to recognise a request that is exactly one of them.
    this.clientDocuments = new Map([...loadDocuments().operations].map(([name, op]) => [name, print(op.node)]));
    this.store = new Store({ now });
    this.tokens = new TokenIssuer({ accessLifetimeSec, refreshLifetimeSec, now });
    this.throttle = new Throttle({ limits, now });
    this.root = makeRoot();
    this.requestLog = [];
    this.requestSeq = 0;
    this.failRules = [];
    // Answers held by a `hold` rule until the control interface releases them.
    this.heldAnswers = [];
    // Requests a `silent` rule took and never answers.
    this.silence = new Silence();
    this.blobs = new BlobStore({ dataDir, now });
    // Map tiles, place search, GIF search and media, help pages.
    this.outside = new OutsideServices({ gifApiKey });
    // A stored profile picture becomes its uploader's, announced to every user sharing a
    // conversation with them (the uploader's devices included).
    // A stored group picture of an admin becomes the group's image, announced to every device of
    // every member (the uploading one included); the devices of the blob's conversation learn of each uploaded
    // attachment, all but the uploading one.
    this.blobs.onUploaded = (blob) => {
      if (blob.type === 'USER_profilePicture') {
        this.store.setProfilePicture(blob.userId, blob.id);
        return;
      }
      if (blob.type === 'CONVERSATION_image') {
        // Only someone who is still an admin of the group when the upload ends changes its picture.
        const group = this.store.conversations.get(blob.conversationId);
        const uploader = group && this.store.memberOf(group, blob.userId);
        if (uploader && uploader.isAdmin) this.store.setConversationImage(blob.conversationId, blob.id);
        return;
      }
      if (blob.type !== 'MESSAGE_attachment') return;
      const conversation = this.store.conversations.get(blob.conversationId);
      if (!conversation) return;
      this.store.queueForUsers(conversation.members.map((m) => m.userId), 'MESSAGE_attachmentUploaded',
        { blobId: blob.id, attachmentId: blob.attachmentId, conversationId: blob.conversationId },
        { exceptDevice: blob.deviceId });
    };
    this.realtime = new Realtime({ store: this.store, tokens: this.tokens, log: (entry) => this.logRequest(entry) });
    this.calls = new Calls({ store: this.store, realtime: this.realtime, log: (entry) => this.logRequest(entry) });
    // Signals that devices send on their sockets go to the other devices of the conversation.
    this.realtime.onSignal = (device, signal) => this.calls.relay({ userId: device.userId, deviceId: device.id },
      signal.conversationId, signal.deviceIds, signal.data);
    this.http = http.createServer((req, res) => {
      this.handle(req, res).catch((err) => {
        if (!res.headersSent) sendJson(res, 500, requestError('INTERNAL', 'Internal server error'));
        process.stderr.write(`request failed: ${err && err.stack}\n`);
      });
    });
    this.http.on('upgrade', (req, socket, head) => {
      const url = new URL(req.url, 'http://localhost');
      if (!isLoopbackHost(req.headers.host)) {
        socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      if (url.pathname !== REALTIME_PATH) {
        socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      this.realtime.handleUpgrade(req, socket, head);
    });
    this.port = null;
  }

  listen(port = 0) {
    return new Promise((resolve, reject) => {
      this.http.once('error', reject);
      this.http.listen(port, HOST, () => {
        this.port = this.http.address().port;
        resolve(this.port);
      });
    });
  }

  get baseUrl() {
    return `http://${HOST}:${this.port}`;
  }

  close() {
    this.realtime.closeAll();
    this.outside.close();
    this.http.closeAllConnections();
    return new Promise((resolve) => this.http.close(() => resolve())).then(() => this.blobs.close());
  }

  // Back to an empty server: state, log, armed failures, counted attempts; the token secret
  // and the limits stay.
  reset() {
    this.realtime.reset();
    this.store.reset();
    this.throttle.reset();
    this.blobs.reset();
    this.outside.reset();
    this.requestLog = [];
    this.failRules = [];
    this.releaseHeld();
  }

  // Sends every held answer; answers how many there were.
  releaseHeld() {
    const held = this.heldAnswers;
    this.heldAnswers = [];
    for (const release of held) release();
    return held.length;
  }

  logRequest(entry) {
    if (!this.controlEnabled) return;
    const clean = { ...entry };
    delete clean.clientOperation;
    if (clean.errors) clean.errors = clean.errors.map(redactMessage);
    if (clean.headers) clean.headers = redactHeaders(clean.headers);
    if (clean.variables) clean.variables = redactVariables(clean.variables, entry.clientOperation);
    if (clean.query !== undefined) clean.query = redactQuery(clean.query);
    this.requestSeq += 1;
    this.requestLog.push({ seq: this.requestSeq, time: new Date().toISOString(), ...clean });
    if (this.requestLog.length > MAX_LOG_ENTRIES) this.requestLog.splice(0, this.requestLog.length - MAX_LOG_ENTRIES);
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://localhost');
    const isGraphQL = url.pathname === '/graphql';
    if (!isLoopbackHost(req.headers.host)) {
      const text = 'Host must be a loopback address';
      return sendJson(res, 403, isGraphQL ? requestError('FORBIDDEN', text) : { error: text });
    }
    if (isGraphQL) return this.handleGraphQL(req, res);
    if (url.pathname === '/resolve-tenant-urls' && req.method === 'GET') return this.handleTenant(req, res, url);
    // Blob addresses carry their own signature; no bearer token is asked for.
    if (this.blobs.handle(req, res, url)) {
      this.logRequest({ kind: 'blob', method: req.method, path: url.pathname, headers: req.headers });
      return undefined;
    }
    if (this.outside.handle(req, res, url)) return undefined;
    if (this.controlEnabled && url.pathname.startsWith(CONTROL_PREFIX)) {
      if (req.headers.origin !== undefined && !isLoopbackOrigin(req.headers.origin)) {
        return sendJson(res, 403, { error: 'The control interface answers no web page of another origin' });
      }
      if (req.method === 'POST' && !isJsonContentType(req.headers['content-type'])) {
        return sendJson(res, 415, { error: 'Content-Type must be application/json' });
      }
      if (req.method === 'POST' && announcedFarTooLarge(req)) return this.refuseLargeBody(req, res, { error: 'Body too large' });
      const body = req.method === 'POST' ? await readBody(req) : '';
      if (body === null) return sendJson(res, 413, { error: 'Body too large' });
      return handleControl(this, req, res, url, body);
    }
    return sendJson(res, 404, { error: 'Not found' });
  }

  // Answers every address alike, as the real endpoint does: the tenant of the address's user or,
  // for an address nobody has, of its domain's users (none when the domain is unknown too). So the
  // answer tells nobody who has an account, and a sign-in with an unknown address reaches the
  // GraphQL server, which refuses it with its own message.
  handleTenant(req, res, url) {
    const email = url.searchParams.get('email');
    if (!email) {
      this.logRequest({ kind: 'tenant', method: 'GET', path: url.pathname, headers: req.headers, status: 400 });
      return sendJson(res, 400, { error: 'The email parameter is missing' });
    }
    const user = this.store.findUserByEmail(email) || this.store.findUserOfDomain(email);
    const company = user ? this.store.companyOf(user) : null;
    this.logRequest({ kind: 'tenant', method: 'GET', path: url.pathname, headers: req.headers, status: 200 });
    const base = this.baseUrl;
    return sendJson(res, 200, {
      gateway: base,
      sync: base.replace(/^http:/, 'ws:'),
      companyName: company ? company.name : '',
      organizationId: company ? company.organizationId : null,
      ws: `${base.replace(/^http:/, 'ws:')}${REALTIME_PATH}`,
    });
  }

  // Answers 413 to a request that announced a body too large to read, then ends the connection.
  refuseLargeBody(req, res, body) {
    res.once('finish', () => req.destroy());
    sendJson(res, 413, body, { Connection: 'close' });
  }

  authOf(header) {
    if (header === undefined) return { auth: null, authError: null };
    const match = typeof header === 'string' && /^Bearer (\S+)$/.exec(header);
    const verified = match && this.tokens.verify(match[1], 'access');
    if (!verified) return { auth: null, authError: Errors.notSignedIn() };
    if (!this.store.isTokenCurrent(verified.claims)) return { auth: null, authError: Errors.notSignedIn() };
    if (verified.expired) return { auth: null, authError: Errors.tokenExpired() };
    return { auth: { userId: verified.claims.sub, deviceId: verified.claims.did || null }, authError: null };
  }

  // The first armed rule for this operation (and these variables, and the calling device, when the
  // rule names them); it counts one use.
  takeFailRule(operationName, variables, deviceId) {
    const index = this.failRules.findIndex((r) => (r.operation === operationName || r.operation === '*')
      && variablesMatch(r.variables, variables) && (!r.deviceId || r.deviceId === deviceId));
    if (index < 0) return null;
    const rule = this.failRules[index];
    rule.remaining -= 1;
    if (rule.remaining <= 0) this.failRules.splice(index, 1);
    return rule;
  }

  async handleGraphQL(req, res) {
    const entry = { kind: 'graphql', method: req.method, path: '/graphql', headers: req.headers };
    // A device whose link is down: its requests lose their connection unanswered.
    const caller = this.realtime.cutOff.size ? this.authOf(req.headers.authorization).auth : null;
    if (caller && caller.deviceId && this.realtime.cutOff.has(caller.deviceId)) {
      this.logRequest({ ...entry, status: null, dropped: true, cutOff: true });
      req.socket.destroy();
      return undefined;
    }
    const answer = (status, body, extra = {}) => {
      this.logRequest({ ...entry, status, errors: (body.errors || []).map((e) => e.extensions?.message ?? e.message), ...extra });
      sendJson(res, status, body);
    };
    if (req.method !== 'POST') return answer(405, requestError('METHOD_NOT_ALLOWED', 'Use POST'));
    if (!isJsonContentType(req.headers['content-type'])) {
      return answer(415, requestError('BAD_REQUEST', 'Content-Type must be application/json'));
    }
    if (announcedFarTooLarge(req)) {
      this.logRequest({ ...entry, status: 413 });
      return this.refuseLargeBody(req, res, bodyTooLarge());
    }
    const text = await readBody(req);
    if (text === null) return answer(413, bodyTooLarge());
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      return answer(400, requestError('BAD_REQUEST', 'Body is not a JSON object'));
    }
    if (!body || typeof body !== 'object' || Array.isArray(body) || typeof body.query !== 'string') {
      return answer(400, requestError('BAD_REQUEST', 'Body needs a "query" text'));
    }
    const variables = body.variables ?? {};
    entry.bodyKeys = Object.keys(body);
    entry.operationNameSent = body.operationName ?? null;
    entry.query = body.query;
    entry.variables = variables;
    if (typeof variables !== 'object' || Array.isArray(variables)) {
      return answer(400, requestError('BAD_REQUEST', '"variables" must be an object'));
    }
    if (body.query.length > LIMITS.maxDocumentChars) {
      return answer(400, requestError('GRAPHQL_PARSE_FAILED', `A document may be at most ${LIMITS.maxDocumentChars} characters long`));
    }
    let document;
    try {
      document = parse(body.query, { maxTokens: LIMITS.maxTokens });
    } catch (err) {
      return answer(400, requestError('GRAPHQL_PARSE_FAILED', err.message));
    }
    // Bounded before validation: some validation rules cost the square of the fields selected.
    const tooLarge = documentLimitError(document);
    if (tooLarge) return answer(400, requestError('GRAPHQL_VALIDATION_FAILED', tooLarge));
    const invalid = validate(this.schema, document);
    if (invalid.length) {
      return answer(400, { errors: invalid.map((e) => ({ message: e.message, extensions: { code: 'GRAPHQL_VALIDATION_FAILED', message: e.message } })) });
    }
    const operation = getOperationAST(document, body.operationName || undefined);
    if (!operation) return answer(400, requestError('BAD_REQUEST', 'Could not determine the operation'));
    const operationName = operation.name ? operation.name.value : null;
    entry.operationName = operationName;
    if (operationName && this.clientDocuments.get(operationName) === print(operation)) entry.clientOperation = operationName;

    const coerced = getVariableValues(this.schema, operation.variableDefinitions || [], variables);
    if (coerced.errors) {
      return answer(400, { errors: coerced.errors.map((e) => ({ message: e.message, extensions: { code: 'BAD_USER_INPUT', message: e.message } })) });
    }

    const rule = this.takeFailRule(operationName, variables, this.authOf(req.headers.authorization).auth?.deviceId);
    if (rule) {
      if (rule.delayMs) await sleep(rule.delayMs);
      if (rule.drop) {
        this.logRequest({ ...entry, status: null, dropped: true });
        req.socket.destroy();
        return undefined;
      }
      if (rule.silent) return this.silence.take(req, () => this.logRequest({ ...entry, status: null, silenced: true }));
      if (rule.status) {
        this.logRequest({ ...entry, status: rule.status, injected: true });
        if (rule.dribbleMs) return dribbleJson(res, rule.status, rule.body ?? {}, dribbleOf(rule));
        const headers = rule.location ? { Location: rule.location } : {};
        return sendJson(res, rule.status, rule.body ?? {}, headers);
      }
      if (rule.errors) return answer(200, { data: null, errors: rule.errors }, { injected: true });
    }

    const { auth, authError } = this.authOf(req.headers.authorization);
    const result = await execute({
      schema: this.schema, document, rootValue: this.root, variableValues: variables,
      operationName: operationName ?? undefined,
      contextValue: { store: this.store, tokens: this.tokens, schema: this.schema, auth, authError,
        blobs: this.blobs, baseUrl: this.baseUrl, calls: this.calls, throttle: this.throttle,
        clientAddress: req.socket.remoteAddress ?? '', resetCodesAsked: new Set() },
    });
    // A `hold` rule: the operation has taken effect, its answer waits for the release.
    if (rule && rule.hold) await new Promise((resolve) => this.heldAnswers.push(resolve));
    if (result.errors && result.errors.length) {
      return answer(200, { data: null, errors: result.errors.map(formatError) });
    }
    if (rule && rule.dribbleMs) {
      const body = { data: result.data };
      this.logRequest({ ...entry, status: 200, errors: [], dribbled: true, bytes: Buffer.byteLength(JSON.stringify(body)), deviceId: rule.deviceId });
      return dribbleJson(res, 200, body, dribbleOf(rule));
    }
    return answer(200, { data: result.data });
  }
}

// Whether a request's variables hold every value a rule names (a rule without values matches all).
function variablesMatch(wanted, variables) {
  if (!wanted) return true;
  return Object.entries(wanted).every(([name, value]) => JSON.stringify(variables[name]) === JSON.stringify(value));
}

function formatError(err) {
  const original = err instanceof GraphQLError ? err.originalError : err;
  if (original instanceof ApiError) return { ...original.toGraphQL(), path: err.path };
  process.stderr.write(`resolver failed: ${original && original.stack}\n`);
  const message = 'SERVER 500 --- Internal server error';
  return { message, extensions: { code: 'SERVER 500', message }, path: err.path };
}

module.exports = { LocalApiServer, HOST };
