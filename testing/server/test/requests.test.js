'use strict';
// What the server refuses before it does any work: foreign Host names, content types a web page
// may send across origins, control calls from other origins, and documents of unbounded work.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const WebSocket = require('ws');
const { startServer, data, control, seedWorld, documents, PASSWORD } = require('../test-support/helpers');
const { LIMITS } = require('../lib/guards');

// One raw HTTP request with exactly these headers (fetch does not let a caller set Host).
function raw(server, { method = 'GET', path = '/graphql', headers = {}, body, setHost = false }) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: server.port, method, path, headers, setHost,
    }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const graphqlBody = (operation, variables = {}) => JSON.stringify({ operationName: null, variables, query: documents.get(operation) });

test('only application/json reaches GraphQL', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  const cases = [
    ['text/plain', 415],
    // A page may send this across origins without asking first; it merely mentions JSON.
    ['text/plain; charset=application/json', 415],
    ['application/jsonx', 415],
    ['application/x-www-form-urlencoded', 415],
    [undefined, 415],
    ['application/json', 200],
    ['Application/JSON; charset=utf-8', 200],
  ];
  for (const [contentType, status] of cases) {
    const headers = { Host: `127.0.0.1:${server.port}`, ...(contentType ? { 'Content-Type': contentType } : {}) };
    const res = await raw(server, { method: 'POST', headers, body: graphqlBody('VersionsQuery') });
    assert.equal(res.status, status, String(contentType));
  }
});

test('a body over 10 MiB is answered with 413, not a cut connection', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  const big = JSON.stringify({ query: '{ versions { latestAvailableDesktop } }', variables: { pad: 'x'.repeat(11 * 1024 * 1024) } });
  for (const route of ['/graphql', '/__control/seed']) {
    const res = await fetch(`${server.baseUrl}${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: big });
    assert.equal(res.status, 413, route);
    assert.ok(await res.json(), route);
  }
  // A length announced far past the limit is refused before any of the body is read.
  const announced = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: server.port, method: 'POST', path: '/graphql',
      headers: { 'Content-Type': 'application/json', 'Content-Length': 1024 * 1024 * 1024 } }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    req.write('{');
  });
  assert.equal(announced, 413);
  await data(server, 'VersionsQuery');
});

test('every route answers loopback Host names only', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const hosts = [
    [`127.0.0.1:${server.port}`, true], [`localhost:${server.port}`, true], [`[::1]:${server.port}`, true],
    ['LOCALHOST', true], [`evil.example:${server.port}`, false], [`127.0.0.1.evil.example:${server.port}`, false],
    [`localhost.evil.example`, false], ['', false],
  ];
  for (const [host, allowed] of hosts) {
    const headers = host === undefined ? {} : { Host: host };
    const routes = [
      { method: 'POST', path: '/graphql', headers: { ...headers, 'Content-Type': 'application/json' }, body: graphqlBody('VersionsQuery') },
      { path: '/resolve-tenant-urls?email=ann%40acme.test', headers },
      { path: '/__control/state', headers },
      { method: 'POST', path: '/__control/reset', headers: { ...headers, 'Content-Type': 'application/json' }, body: '{}' },
    ];
    for (const route of routes) {
      const res = await raw(server, route);
      assert.equal(res.status === 403, !allowed, `${route.path} with Host ${host}: ${res.status}`);
    }
    if (!allowed) assert.equal((await control(server, 'GET', 'state')).body.users.length, 4, 'nothing was reset');
    else await seedWorld(server);
  }

  // The realtime websocket too, before the token is looked at.
  const { accessToken } = (await control(server, 'POST', 'tokens', { userId: 'ann', deviceId: 'ann-phone' })).body;
  const handshake = (host) => new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/realtime`, { headers: { authorization: `Bearer ${accessToken}`, host } });
    ws.on('error', () => {});
    ws.once('open', () => { ws.terminate(); resolve(101); });
    ws.once('unexpected-response', (_req, res) => { resolve(res.statusCode); ws.terminate(); });
  });
  assert.equal(await handshake(`evil.example:${server.port}`), 403);
  assert.equal(await handshake(`127.0.0.1:${server.port}`), 101);
});

test('the control interface takes JSON only and no calls from web pages of other origins', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const host = `127.0.0.1:${server.port}`;
  const reset = (headers) => raw(server, { method: 'POST', path: '/__control/reset', headers: { Host: host, ...headers }, body: '{}' });
  assert.equal((await reset({ 'Content-Type': 'text/plain' })).status, 415);
  assert.equal((await reset({})).status, 415);
  for (const origin of ['http://evil.example', 'null', `http://127.0.0.1.evil.example:${server.port}`]) {
    assert.equal((await reset({ 'Content-Type': 'application/json', Origin: origin })).status, 403, origin);
    const read = await raw(server, { path: '/__control/requests', headers: { Host: host, Origin: origin } });
    assert.equal(read.status, 403, origin);
  }
  assert.equal((await control(server, 'GET', 'state')).body.users.length, 4, 'no refused call changed anything');
  assert.equal((await reset({ 'Content-Type': 'application/json', Origin: `http://${host}` })).status, 200);
  assert.equal((await control(server, 'GET', 'state')).body.users.length, 0);
});

test('a document of unbounded work is refused before it is validated or run', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const post = (query) => fetch(`${server.baseUrl}/graphql`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ query }),
  });
  const aliases = (n, field) => Array.from({ length: n }, (_, i) => `a${i}: ${field}`).join(' ');
  // Fragments that double at every level: 2^40 fields when expanded.
  const doubling = ['query Q { versions { ...F0 } }']
    .concat(Array.from({ length: 40 }, (_, i) => `fragment F${i} on Versions { ...F${i + 1} ...F${i + 1} }`))
    .concat(['fragment F40 on Versions { latestAvailableDesktop }']).join('\n');
  // Measured before validation, so fields the schema does not know still count.
  const deep = `query D { ${'a { '.repeat(LIMITS.maxDepth)}b${' }'.repeat(LIMITS.maxDepth)} }`;
  const cases = [
    ['thousands of aliased mutations',
      `mutation M { ${aliases(2000, 'forgotPassword(SendVerificationCodeInput: {email: "ann@acme.test"}) { success }')} }`,
      /at most|tokens/],
    ['a few aliased root fields over the limit',
      `mutation M { ${aliases(LIMITS.maxRootFields + 1, 'forgotPassword(SendVerificationCodeInput: {email: "ann@acme.test"}) { success }')} }`,
      /at most \d+ root fields/],
    ['too many operations',
      Array.from({ length: LIMITS.maxOperations + 1 }, (_, i) => `query Q${i} { versions { latestAvailableDesktop } }`).join('\n'),
      /at most \d+ operations/],
    ['too many tokens', `query T { versions { ${'x '.repeat(LIMITS.maxTokens)} } }`, /tokens/],
    ['too long', `query L { versions { latestAvailableDesktop } } # ${'x'.repeat(LIMITS.maxDocumentChars)}`, /characters/],
    ['fragments that multiply', doubling, /at most \d+ fields/],
    ['a fragment cycle', 'query C { versions { ...A } } fragment A on Versions { ...B } fragment B on Versions { ...A }', /at most/],
    ['selections nested too deep', deep, /levels deep/],
  ];
  for (const [name, query, expected] of cases) {
    const started = Date.now();
    const res = await post(query);
    const body = await res.json();
    assert.equal(res.status, 400, name);
    assert.match(body.errors[0].extensions.message, expected, name);
    assert.ok(Date.now() - started < 2000, `${name} took ${Date.now() - started} ms`);
  }
  assert.equal((await control(server, 'GET', 'reset-code?email=ann%40acme.test')).status, 404, 'no aliased mutation ran');

  // The client's largest document is well inside the limits.
  const { syncEvents } = await data(server, 'SyncEventsQuery', {}, {
    token: (await control(server, 'POST', 'tokens', { userId: 'ann', deviceId: 'ann-phone' })).body.accessToken,
  });
  assert.deepEqual(syncEvents, []);
  await data(server, 'LoginMutation', { email: 'ann@acme.test', password: PASSWORD });
});
