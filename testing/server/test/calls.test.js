'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, data, errorOf, control, seedWorld, signInWithNewDevice, connect, until } = require('../test-support/helpers');

// Ann and Ben share "ann-ben"; Cat is in no conversation with them. Each has a device with an
// open socket.
async function world(t) {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const people = {};
  for (const [name, email] of [['ann', 'ann@acme.test'], ['ben', 'ben@acme.test'], ['cat', 'cat@acme.test']]) {
    const person = await signInWithNewDevice(server, email);
    person.socket = await connect(server, person.accessToken);
    t.after(() => person.socket.ws.terminate());
    people[name] = person;
  }
  return { server, ...people };
}

const signals = (socket) => socket.frames.filter((f) => f.type === 'CONVERSATION_signal');

function sendFrame(socket, { conversationId, deviceIds, data, participantId = 'whoever' }) {
  socket.ws.send(JSON.stringify({ event: 'signal', data: JSON.stringify({ signalId: 's1', conversationId, deviceIds, participantId, data }) }));
}

test('credentials and addresses of a call need a device token; no servers are needed on loopback', async (t) => {
  const { server, ann } = await world(t);
  const first = await data(server, 'AcquireRtcAuth', {}, { token: ann.accessToken });
  const urls = await data(server, 'ResolveRtcUrls', {}, { token: ann.accessToken });
  assert.match(first.acquireRtcAuth.username, /^\d+:ann$/);
  assert.ok(first.acquireRtcAuth.password.length >= 20);
  assert.deepEqual(urls.resolveRtcUrls, { stunUrls: [], turnUrls: [] });
  const userToken = (await control(server, 'POST', 'tokens', { userId: 'ann' })).body.accessToken;
  for (const operation of ['AcquireRtcAuth', 'ResolveRtcUrls']) {
    assert.equal((await errorOf(server, operation, {}, { token: userToken })).message, 'AUTH 003 --- This operation needs a device token');
    assert.equal((await errorOf(server, operation, {})).reason, '#logout');
  }
});

test('the first signal reaches the listed devices of members only, sent by the signed-in device', async (t) => {
  const { server, ann, ben, cat } = await world(t);
  const signal = JSON.stringify({ callId: 'c1', type: 'incomingCall', callMode: 'video' });
  const answer = await data(server, 'NotifySignalToDevices',
    { conversationId: 'ann-ben', data: signal, deviceIds: [ben.deviceId, 'ben-phone', cat.deviceId, ann.deviceId, 'nope'], type: 'video' },
    { token: ann.accessToken });
  assert.deepEqual(answer.notifySignalToDevices, { operation: 'notifySignalToDevices', success: true });
  await until(() => signals(ben.socket).length === 1);
  const [frame] = signals(ben.socket);
  assert.equal(frame.deviceId, ben.deviceId);
  assert.deepEqual(JSON.parse(frame.payload), { conversationId: 'ann-ben', data: signal, deviceId: ann.deviceId, participantId: 'ann' });
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(signals(cat.socket).length, 0);
  assert.equal(signals(ann.socket).length, 0);
  // Nothing is queued: a device that was not connected never gets it.
  const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token: ben.accessToken });
  assert.ok(!syncEvents.some((e) => e.type === 'CONVERSATION_signal'));
});

test('a signal in a conversation the sender is not in is refused', async (t) => {
  const { server, ben, cat } = await world(t);
  for (const conversationId of ['ann-ben', 'no-such-conversation']) {
    const refused = await errorOf(server, 'NotifySignalToDevices',
      { conversationId, data: '{}', deviceIds: [ben.deviceId], type: 'audio' }, { token: cat.accessToken });
    assert.equal(refused.message, 'CONVERSATION 001 --- Could not find conversation');
  }
  const badType = await errorOf(server, 'NotifySignalToDevices',
    { conversationId: 'ann-ben', data: '{}', deviceIds: [ben.deviceId], type: 'not a type!' }, { token: ben.accessToken });
  assert.match(badType.message, /^INPUT 001/);
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(signals(ben.socket).length, 0);
});

test('signal frames on the socket are relayed between members; the sender is who the socket belongs to', async (t) => {
  const { ann, ben, cat } = await world(t);
  sendFrame(ben.socket, { conversationId: 'ann-ben', deviceIds: [ann.deviceId, cat.deviceId], data: '{"type":"offer","sdp":"v=0"}', participantId: 'cat' });
  await until(() => signals(ann.socket).length === 1);
  assert.deepEqual(JSON.parse(signals(ann.socket)[0].payload),
    { conversationId: 'ann-ben', data: '{"type":"offer","sdp":"v=0"}', deviceId: ben.deviceId, participantId: 'ben' });
  // A non-member's frames go nowhere, whatever they claim.
  sendFrame(cat.socket, { conversationId: 'ann-ben', deviceIds: [ann.deviceId, ben.deviceId], data: '{}', participantId: 'ben' });
  await new Promise((r) => setTimeout(r, 80));
  assert.equal(signals(ann.socket).length, 1);
  assert.equal(signals(ben.socket).length, 0);
});

test('an oversized frame closes the socket', async (t) => {
  const { ann } = await world(t);
  ann.socket.ws.send('x'.repeat(300 * 1024));
  assert.equal((await ann.socket.closed).code, 1009);
});
