'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, data, errorOf, control, seedWorld, signInWithNewDevice, connect, until } = require('../test-support/helpers');

async function connectedCount(server, deviceId) {
  const { body } = await control(server, 'GET', 'state');
  return body.devices.find((d) => d.id === deviceId).connected;
}

test('every event queued for a device comes as one frame of id, type, deviceId and payload', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const socket = await connect(server, ann.accessToken);
  t.after(() => socket.ws.terminate());

  const injected = await control(server, 'POST', 'events', { deviceId: ann.deviceId, type: 'CONTACT_deleted', payload: { contactId: 'ben' } });
  const other = await control(server, 'POST', 'events', { deviceId: 'ben-phone', type: 'DEVICE_history', payload: {} });
  assert.equal(other.status, 200);
  await until(() => socket.frames.length === 1);
  const [event] = injected.body.events;
  assert.deepEqual(socket.frames, [{ id: event.id, type: 'CONTACT_deleted', deviceId: ann.deviceId, payload: '{"contactId":"ben"}' }]);
  // The frame names an event that the device then fetches.
  const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token: ann.accessToken });
  assert.ok(syncEvents.some((e) => e.id === event.id));
});

test('the handshake needs a current device token: user tokens, forged and deleted devices are refused', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const userToken = (await control(server, 'POST', 'tokens', { userId: 'ann' })).body.accessToken;
  const expired = (await control(server, 'POST', 'tokens', { userId: 'ann', deviceId: ann.deviceId, accessLifetimeSec: -10 })).body.accessToken;
  for (const [what, token] of [['none', null], ['user token', userToken], ['expired', expired], ['forged', `${ann.accessToken}x`]]) {
    await assert.rejects(connect(server, token), (err) => err.status === 401, what);
  }

  // Deleting the device closes its socket and makes its tokens worthless here and on GraphQL
  // (but for fetching its disconnection, see devices.test.js).
  const socket = await connect(server, ann.accessToken);
  const second = await signInWithNewDevice(server, 'ann@acme.test');
  await data(server, 'DeleteDeviceMutation', { deviceId: ann.deviceId }, { token: second.accessToken });
  assert.deepEqual(await socket.closed, { code: 4001, reason: 'Device deleted' });
  await assert.rejects(connect(server, ann.accessToken), (err) => err.status === 401);
  const refused = await errorOf(server, 'AllDevicesQuery', {}, { token: ann.accessToken });
  assert.equal(refused.reason, '#logout');
});

test('control: a dropped socket ends without a close frame, or with the code asked for; raw frames are sent as given', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');

  const first = await connect(server, ann.accessToken);
  assert.equal(await connectedCount(server, ann.deviceId), 1);
  assert.deepEqual((await control(server, 'POST', 'sockets/drop', { deviceId: ann.deviceId })).body, { dropped: 1 });
  assert.equal((await first.closed).code, 1006);

  const second = await connect(server, ann.accessToken);
  await control(server, 'POST', 'sockets/drop', { deviceId: ann.deviceId, code: 4002, reason: 'going away' });
  assert.deepEqual(await second.closed, { code: 4002, reason: 'going away' });
  await until(() => server.realtime.connectedCount(ann.deviceId) === 0);
  assert.deepEqual((await control(server, 'POST', 'sockets/drop', { deviceId: ann.deviceId })).body, { dropped: 0 });

  const third = await connect(server, ann.accessToken);
  assert.deepEqual((await control(server, 'POST', 'sockets/send', { deviceId: ann.deviceId, text: '{"any":1}' })).body, { sent: 1 });
  await until(() => third.frames.length === 1);
  assert.deepEqual(third.frames, [{ any: 1 }]);
  third.ws.terminate();

  // A padded frame, larger than any request body may be, still one text frame.
  const fourth = await new Promise((resolve, reject) => {
    const WebSocket = require('ws');
    const ws = new WebSocket(`${server.baseUrl.replace('http', 'ws')}/realtime`, { headers: { authorization: `Bearer ${ann.accessToken}` } });
    const received = [];
    ws.on('message', (raw, isBinary) => received.push({ raw, isBinary }));
    ws.once('open', () => resolve({ ws, received }));
    ws.once('error', reject);
  });
  const pad = 12 * 1024 * 1024;
  assert.deepEqual((await control(server, 'POST', 'sockets/send', { deviceId: ann.deviceId, text: 'head:', pad })).body, { sent: 1 });
  await until(() => fourth.received.length === 1, 10000);
  assert.equal(fourth.received[0].isBinary, false);
  assert.equal(fourth.received[0].raw.length, 5 + pad);
  assert.equal(fourth.received[0].raw.subarray(0, 6).toString(), 'head:A');
  fourth.ws.terminate();
  assert.equal((await control(server, 'POST', 'sockets/send', { deviceId: ann.deviceId, text: '', pad: -1 })).status, 400);

  assert.equal((await control(server, 'POST', 'sockets/drop', { deviceId: 'nobody' })).status, 400);
  assert.equal((await control(server, 'POST', 'sockets/drop', { deviceId: ann.deviceId, code: 1006 })).status, 400);
});

test('control: the next N handshakes are refused, then connections are accepted again', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');

  assert.deepEqual((await control(server, 'POST', 'sockets/refuse', { count: 2 })).body, { refusing: 2, status: 503 });
  await assert.rejects(connect(server, ann.accessToken), (err) => err.status === 503);
  await assert.rejects(connect(server, ann.accessToken), (err) => err.status === 503);
  const socket = await connect(server, ann.accessToken);
  socket.ws.terminate();

  await control(server, 'POST', 'sockets/refuse', { count: 1, status: 429 });
  await assert.rejects(connect(server, ann.accessToken), (err) => err.status === 429);
  await control(server, 'POST', 'sockets/refuse', { count: 5 });
  await control(server, 'POST', 'reset');
  await seedWorld(server);
  const again = await signInWithNewDevice(server, 'ann@acme.test');
  (await connect(server, again.accessToken)).ws.terminate();

  assert.equal((await control(server, 'POST', 'sockets/refuse', { count: 0 })).status, 400);
  assert.equal((await control(server, 'POST', 'sockets/refuse', { status: 200 })).status, 400);
  const log = (await control(server, 'GET', 'requests')).body.requests.filter((r) => r.kind === 'websocket');
  assert.ok(log.every((r) => r.headers.authorization === undefined || r.headers.authorization === '[redacted]'));
});

test('a signal frame from a client is logged by its ids, never by its data', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const socket = await connect(server, ann.accessToken);
  t.after(() => socket.ws.terminate());

  const signal = { signalId: 'sig-1', conversationId: 'ann-ben', deviceIds: ['ben-phone'], participantId: 'ann', data: '{"sdp":"v=0 secret-sdp"}' };
  socket.ws.send(JSON.stringify({ event: 'signal', data: JSON.stringify(signal) }));
  socket.ws.send('not json');
  let frames = [];
  await until(() => {
    frames = server.requestLog.filter((r) => r.kind === 'websocket-message');
    return frames.length === 2;
  });
  assert.deepEqual(frames.map(({ deviceId, event, signalId, conversationId, deviceIds }) => ({ deviceId, event, signalId, conversationId, deviceIds })), [
    { deviceId: ann.deviceId, event: 'signal', signalId: 'sig-1', conversationId: 'ann-ben', deviceIds: ['ben-phone'] },
    { deviceId: ann.deviceId, event: null, signalId: undefined, conversationId: undefined, deviceIds: undefined },
  ]);
  assert.ok(!JSON.stringify(server.requestLog).includes('secret-sdp'));
});
