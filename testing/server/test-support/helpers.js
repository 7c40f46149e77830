'use strict';
// Shared set-up for the server's tests: an in-process server on a free port,
// a GraphQL caller that sends the client's own operation documents, and a
// small seeded world.
const { LocalApiServer } = require('../lib/app');
const { loadOperations } = require('../lib/documents');

const documents = loadOperations();

async function startServer(options = {}) {
  const server = new LocalApiServer({ control: true, ...options });
  await server.listen(0);
  return server;
}

// Sends one operation the way the client does; answers { status, body }.
async function call(server, operation, variables = {}, { token, headers = {} } = {}) {
  const query = documents.get(operation);
  if (!query) throw new Error(`no document ${operation}`);
  const res = await fetch(`${server.baseUrl}/graphql`, {
    method: 'POST',
    headers: {
      'Content-type': 'application/json', Accept: '*/*',
      ...(token ? { authorization: `Bearer ${token}` } : {}), ...headers,
    },
    body: JSON.stringify({ operationName: null, variables, query }),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

// The answer's data, failing the test with the server's message otherwise.
async function data(server, operation, variables, opts) {
  const { status, body } = await call(server, operation, variables, opts);
  if (status !== 200 || body.errors) {
    throw new Error(`${operation} failed (${status}): ${JSON.stringify(body.errors)}`);
  }
  return body.data;
}

// The first error's extensions.message of an answer that must fail.
async function errorOf(server, operation, variables, opts) {
  const { status, body } = await call(server, operation, variables, opts);
  if (!body.errors) throw new Error(`${operation} unexpectedly succeeded`);
  return { status, message: body.errors[0].extensions.message, reason: body.errors[0].extensions.reason, body };
}

async function control(server, method, route, body) {
  const res = await fetch(`${server.baseUrl}/__control/${route}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

const PASSWORD = 'correct horse';

// Two companies: acme with ann, ben and cat; other with oz. ann and ben each
// have one seeded phone with three one-time keys; ann and ben share a
// one-to-one conversation.
async function seedWorld(server) {
  const { body, status } = await control(server, 'POST', 'seed', {
    companies: [{ id: 'acme', name: 'Acme' }, { id: 'other', name: 'Other' }],
    users: [
      { id: 'ann', email: 'ann@acme.test', password: PASSWORD, firstName: 'Ann', lastName: 'A', companyId: 'acme', country: 'DE' },
      { id: 'ben', email: 'ben@acme.test', password: PASSWORD, firstName: 'Ben', lastName: 'B', companyId: 'acme' },
      { id: 'cat', email: 'cat@acme.test', password: PASSWORD, firstName: 'Cat', lastName: 'C', companyId: 'acme' },
      { id: 'oz', email: 'oz@other.test', password: PASSWORD, firstName: 'Oz', lastName: 'O', companyId: 'other' },
    ],
    devices: [
      { id: 'ann-phone', userId: 'ann', identityKey: 'annIdentity', preKeys: ['1#a1', '2#a2', '3#a3'] },
      { id: 'ben-phone', userId: 'ben', identityKey: 'benIdentity', preKeys: ['1#b1', '2#b2', '3#b3'] },
      { id: 'oz-phone', userId: 'oz', identityKey: 'ozIdentity', preKeys: ['1#o1'] },
    ],
    conversations: [{ id: 'ann-ben', conversationType: 'COUPLED', participants: ['ann', 'ben'] }],
  });
  if (status !== 200) throw new Error(`seed failed: ${JSON.stringify(body)}`);
  return body;
}

// Signs a user in and registers a desktop device the way the client does;
// answers the device id and its token pair.
async function signInWithNewDevice(server, email, { preKeys = ['1#k1', '2#k2'] } = {}) {
  const { login } = await data(server, 'LoginMutation', { email, password: PASSWORD });
  const { addDevice } = await data(server, 'AddDeviceMutation', {
    deviceName: 'Linux (Test)', deviceType: 'DESKTOP', identityKey: `${email}-identity`, preKeys,
  }, { token: login.accessToken });
  return { userId: login.userData.id, deviceId: addDevice.device.id, ...addDevice };
}

// Opens the realtime socket (with the token when given); answers { ws, frames, closed, closedWith }
// (`closed`: a promise of { code, reason }; `closedWith()`: the close code so far, or null) or fails
// with the handshake status.
function connect(server, token) {
  const WebSocket = require('ws');
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${server.baseUrl.replace('http', 'ws')}/realtime`,
      token ? { headers: { authorization: `Bearer ${token}` } } : {});
    const frames = [];
    let closedCode = null;
    const closed = new Promise((done) => ws.once('close', (code, reason) => {
      closedCode = code;
      done({ code, reason: reason.toString() });
    }));
    ws.on('message', (raw) => frames.push(JSON.parse(raw.toString())));
    ws.once('open', () => resolve({ ws, frames, closed, closedWith: () => closedCode }));
    ws.once('unexpected-response', (_req, res) => reject(Object.assign(new Error(`handshake answered ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', reject);
  });
}

// Waits until check() holds, polling every 10 ms; fails after `ms`.
async function until(check, ms = 2000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 10));
  }
}

module.exports = { startServer, call, data, errorOf, control, seedWorld, signInWithNewDevice, PASSWORD, documents, connect, until };
