'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, data, control, seedWorld, signInWithNewDevice } = require('../test-support/helpers');

test('a queued event can be rewritten, so that a client meets a server that lies', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const injected = await control(server, 'POST', 'events', { deviceId: ann.deviceId, type: 'USER_updated', payload: { id: 'ben' } });
  const [event] = injected.body.events;

  const rewritten = await control(server, 'POST', 'events/rewrite',
    { deviceId: ann.deviceId, eventId: event.id, payload: '{"id":"cat"}' });
  assert.equal(rewritten.status, 200);
  const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token: ann.accessToken });
  assert.equal(syncEvents.length, 1);
  assert.equal(syncEvents[0].id, event.id);
  assert.equal(syncEvents[0].payload, '{"id":"cat"}');

  for (const bad of [
    { deviceId: 'no-such-device', eventId: event.id, payload: '{}' },
    { deviceId: ann.deviceId, eventId: 'no-such-event', payload: '{}' },
    { deviceId: ann.deviceId, eventId: event.id, payload: { id: 'cat' } },
  ]) {
    assert.equal((await control(server, 'POST', 'events/rewrite', bad)).status, 400, JSON.stringify(bad));
  }
});

test('a device\'s next messages can be announced with a forged sender and conversation', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  await control(server, 'POST', 'seed', { conversations: [{ id: 'ann-cat', conversationType: 'COUPLED', participants: ['ann', 'cat'] }] });
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const cat = await signInWithNewDevice(server, 'cat@acme.test');
  const send = (messageId) => data(server, 'AddMessageMutation', {
    message: 'ciphertext', conversationId: 'ann-cat', deviceId: ann.deviceId, messageId, keyType: 1,
    isMentioned: false, sessionId: 's1', notify: true,
  }, { token: cat.accessToken });

  const armed = await control(server, 'POST', 'messages/forge-claims',
    { deviceId: cat.deviceId, senderId: 'ben', conversationId: 'ann-ben' });
  assert.equal(armed.status, 200);
  await send('m1');
  await send('m2');
  const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token: ann.accessToken });
  const added = syncEvents.filter((e) => e.type === 'MESSAGE_added').map((e) => JSON.parse(e.payload));
  assert.deepEqual(added.map((p) => [p.messageId, p.senderId, p.conversationId, p.senderDeviceId]), [
    ['m1', 'ben', 'ann-ben', cat.deviceId],
    ['m2', 'cat', 'ann-cat', cat.deviceId],
  ]);

  for (const bad of [
    { deviceId: 'no-such-device', senderId: 'ben' },
    { deviceId: cat.deviceId },
    { deviceId: cat.deviceId, senderId: 'ben', count: 0 },
    { deviceId: cat.deviceId, senderId: 7 },
  ]) {
    assert.equal((await control(server, 'POST', 'messages/forge-claims', bad)).status, 400, JSON.stringify(bad));
  }
});
