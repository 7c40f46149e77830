'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, call, data, errorOf, control, seedWorld, signInWithNewDevice, PASSWORD } = require('../test-support/helpers');

test('armed failures hit the next calls of the named operation only', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);

  await control(server, 'POST', 'fail', { operation: 'LoginMutation', count: 2, error: { message: 'User 001 --- Gone', reason: '#logout' } });
  await data(server, 'VersionsQuery');
  for (let i = 0; i < 2; i++) {
    const e = await errorOf(server, 'LoginMutation', { email: 'ann@acme.test', password: PASSWORD });
    assert.equal(e.message, 'User 001 --- Gone');
    assert.equal(e.reason, '#logout');
    assert.equal(e.body.data, null);
  }
  await data(server, 'LoginMutation', { email: 'ann@acme.test', password: PASSWORD });

  await control(server, 'POST', 'fail', { operation: 'VersionsQuery', drop: true });
  await assert.rejects(call(server, 'VersionsQuery'));
  await data(server, 'VersionsQuery');

  await control(server, 'POST', 'fail', { operation: 'VersionsQuery', status: 302, location: 'http://127.0.0.1:9/elsewhere' });
  const res = await fetch(`${server.baseUrl}/graphql`, {
    method: 'POST', redirect: 'manual', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ operationName: null, variables: {}, query: 'query VersionsQuery { versions { latestAvailableDesktop } }' }),
  });
  assert.equal(res.status, 302);
  assert.equal(res.headers.get('location'), 'http://127.0.0.1:9/elsewhere');

  await control(server, 'POST', 'fail', { operation: 'VersionsQuery', delayMs: 300 });
  const started = Date.now();
  await data(server, 'VersionsQuery');
  assert.ok(Date.now() - started >= 290, 'the answer came after the delay');

  // A scripted answer, for operations the server does not serve itself; the request is still validated.
  const urls = { url: 'http://127.0.0.1:1/blob', thumbnailUrl: null, blobId: 'b1' };
  await control(server, 'POST', 'fail', { operation: 'BlobUploadUrlMutation', count: 2, data: { blobUploadUrl: urls } });
  const scripted = await data(server, 'BlobUploadUrlMutation', { type: 'MESSAGE_attachment' });
  assert.deepEqual(scripted.blobUploadUrl, urls);
  const invalid = await call(server, 'BlobUploadUrlMutation', { type: 'NOT_A_TYPE' });
  assert.equal(invalid.status, 400);
  // The refused request did not use up the second scripted answer.
  assert.deepEqual((await data(server, 'BlobUploadUrlMutation', { type: 'USER_profilePicture' })).blobUploadUrl, urls);
  const unserved = await errorOf(server, 'BlobUploadUrlMutation', { type: 'MESSAGE_attachment' });
  assert.equal(unserved.message, 'SERVER 501 --- Not available on the local server');

  const bad = await control(server, 'POST', 'fail', { operation: 'VersionsQuery', count: 0, drop: true });
  assert.equal(bad.status, 400);
});

test('the request log keeps the request but never its secrets', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  await data(server, 'RefreshTokensMutation', { refreshToken: ann.refreshToken, accessToken: ann.accessToken });
  await data(server, 'AddMessageMutation', {
    message: 'cipher', conversationId: 'ann-ben', deviceId: 'ben-phone', messageId: 'm', keyType: 1,
    backupMessage: { messageTLS: 'the plain text' },
  }, { token: ann.accessToken });
  await fetch(`${server.baseUrl}/graphql`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ query: `mutation { login(LoginInput: {email: "ann@acme.test", password: "${PASSWORD}"}) { accessToken } }` }),
  });

  // A password of the wrong type is quoted by the validation message, but not in the log.
  await call(server, 'LoginMutation', { email: 'ann@acme.test', password: 987654321 });

  const { body } = await control(server, 'GET', 'requests');
  const text = JSON.stringify(body);
  for (const secret of [PASSWORD, ann.accessToken, ann.refreshToken, 'the plain text', '987654321']) {
    assert.ok(!text.includes(secret), `log holds a secret: ${secret.slice(0, 12)}`);
  }
  const add = body.requests.find((r) => r.operationName === 'AddMessageMutation');
  assert.deepEqual(Object.keys(add.variables), ['message', 'conversationId', 'deviceId', 'messageId', 'keyType', 'backupMessage']);
  assert.equal(add.variables.message, 'cipher');
  assert.equal(add.headers.authorization, '[redacted]');
  assert.deepEqual(add.bodyKeys, ['operationName', 'variables', 'query']);
  assert.equal(add.operationNameSent, null);
  assert.match(add.query, /^mutation AddMessageMutation\(/);
  const inline = body.requests.at(-2);
  assert.match(body.requests.at(-1).errors[0], /^Variable "\$password" got invalid value \[redacted\]$/);
  assert.match(inline.query, /email: "\[redacted\]"/);

  await control(server, 'DELETE', 'requests');
  assert.deepEqual((await control(server, 'GET', 'requests')).body.requests, []);
});

test('reset empties the server; seed errors are reported', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const dup = await control(server, 'POST', 'seed', { users: [
    { email: 'new@acme.test', password: 'x', companyId: 'acme' }, { email: 'ann@acme.test', password: 'x', companyId: 'acme' }] });
  assert.equal(dup.status, 400);
  assert.match(dup.body.error, /already in use/);
  const badCountry = await control(server, 'POST', 'seed', { users: [{ email: 'z@acme.test', password: 'x', companyId: 'acme', country: 'XX' }] });
  assert.equal(badCountry.status, 400);
  assert.equal((await control(server, 'GET', 'state')).body.users.length, 4, 'nothing of a refused seed is kept');
  await control(server, 'POST', 'reset');
  const state = (await control(server, 'GET', 'state')).body;
  assert.deepEqual([state.users, state.devices, state.conversations], [[], [], []]);
  await errorOf(server, 'LoginMutation', { email: 'ann@acme.test', password: PASSWORD });
});

test('tenant resolution answers loopback addresses of this server', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const res = await fetch(`${server.baseUrl}/resolve-tenant-urls?email=${encodeURIComponent('ann@acme.test')}`);
  assert.equal(res.status, 200);
  const body = await res.json();
  assert.deepEqual(body, {
    gateway: server.baseUrl, sync: server.baseUrl.replace('http:', 'ws:'), companyName: 'Acme',
    organizationId: 'acme', ws: `${server.baseUrl.replace('http:', 'ws:')}/realtime`,
  });
  assert.equal((await fetch(`${server.baseUrl}/resolve-tenant-urls?email=x%40y.test`)).status, 404);
});

test('without --control the control interface does not exist', async (t) => {
  const server = await startServer({ control: false });
  t.after(() => server.close());
  assert.equal((await control(server, 'POST', 'reset')).status, 404);
});
