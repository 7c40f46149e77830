'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, data, errorOf, control, seedWorld, signInWithNewDevice, connect, until } = require('../test-support/helpers');

async function drain(server, token) {
  const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token });
  for (const e of syncEvents) await data(server, 'ConsumeSyncEventMutation', { eventId: e.id }, { token });
}

const message = (deviceId, extra = {}) => ({
  message: 'ciphertext', conversationId: 'ann-ben', deviceId, messageId: 'm1', keyType: 0,
  isMentioned: false, sessionId: 's1', notify: true, backupMessage: { messageTLS: 'plain text' }, ...extra,
});

test('pre-keys: each key is handed out once, then the pool is empty', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const token = ann.accessToken;

  const keys = [];
  for (let i = 0; i < 3; i++) {
    const { reservePreKey } = await data(server, 'ReservePreKeyMutation', { deviceId: 'ben-phone' }, { token });
    assert.equal(reservePreKey.deviceId, 'ben-phone');
    assert.equal(reservePreKey.identityKey, 'benIdentity');
    keys.push(reservePreKey.key);
  }
  assert.deepEqual(keys, ['1#b1', '2#b2', '3#b3']);
  const empty = await errorOf(server, 'ReservePreKeyMutation', { deviceId: 'ben-phone' }, { token });
  assert.match(empty.message, /No pre-keys available for that device/);

  // ben's phone publishes a replacement for the key ann's device used.
  const benToken = (await control(server, 'POST', 'tokens', { userId: 'ben', deviceId: 'ben-phone' })).body.accessToken;
  const replaced = await data(server, 'ReplacePreKeyMutation', { reservedById: ann.deviceId, newKey: '4#b4' }, { token: benToken });
  assert.deepEqual(replaced.replacePreKey, { success: true, operation: 'replacePreKey' });
  const next = await data(server, 'ReservePreKeyMutation', { deviceId: 'ben-phone' }, { token });
  assert.equal(next.reservePreKey.key, '4#b4');

  // oz shares no conversation with ann: his device is not hers to reach.
  const foreign = await errorOf(server, 'ReservePreKeyMutation', { deviceId: 'oz-phone' }, { token });
  assert.equal(foreign.message, 'DEVICE 001 --- Could not find that device.');
  const state = await control(server, 'GET', 'state');
  assert.equal(state.body.devices.find((d) => d.id === 'oz-phone').preKeyCount, 1);
});

test('a message travels as a queued event, pushed on the websocket, then delivered', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const ben = await signInWithNewDevice(server, 'ben@acme.test');
  // ann's new device learns of ben's new device; then both queues are emptied.
  const before = (await data(server, 'SyncEventsQuery', {}, { token: ann.accessToken })).syncEvents;
  assert.deepEqual(before.map((e) => e.CONVERSATION_participantDeviceAddedPayload),
    [{ deviceId: ben.deviceId, userId: 'ben' }]);
  await drain(server, ann.accessToken);
  await drain(server, ben.accessToken);
  const benSocket = await connect(server, ben.accessToken);
  const annSocket = await connect(server, ann.accessToken);
  t.after(() => { benSocket.ws.terminate(); annSocket.ws.terminate(); });

  const sent = await data(server, 'AddMessageMutation', message(ben.deviceId), { token: ann.accessToken });
  assert.deepEqual(sent.addMessage, { operation: 'addMessage', success: true });

  await until(() => benSocket.frames.length === 1);
  const frame = benSocket.frames[0];
  assert.deepEqual(Object.keys(frame), ['id', 'type', 'deviceId', 'payload']);
  assert.equal(frame.type, 'MESSAGE_added');

  const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token: ben.accessToken });
  assert.equal(syncEvents.length, 1);
  const [event] = syncEvents;
  assert.equal(event.id, frame.id);
  assert.equal(event.deviceId, ben.deviceId);
  assert.ok(!Number.isNaN(Date.parse(event.createdAt)));
  const payload = {
    conversationId: 'ann-ben', message: 'ciphertext', messageId: 'm1', senderId: 'ann',
    senderDeviceId: ann.deviceId, keyType: 0, sessionId: 's1',
  };
  assert.deepEqual(JSON.parse(event.payload), payload);
  assert.deepEqual(event.MESSAGE_addedPayload, payload);
  assert.equal(event.MESSAGE_readPayload, null);
  assert.ok(!event.payload.includes('plain text'), 'the backup copy is not handed to the recipient');

  // Fetching tells the sender's devices of the delivery.
  await data(server, 'ConsumeSyncEventMutation', { eventId: event.id }, { token: ben.accessToken });
  const again = await errorOf(server, 'ConsumeSyncEventMutation', { eventId: event.id }, { token: ben.accessToken });
  assert.match(again.message, /Could not find event/);
  assert.deepEqual((await data(server, 'SyncEventsQuery', {}, { token: ben.accessToken })).syncEvents, []);

  await until(() => annSocket.frames.length === 1);
  const annEvents = (await data(server, 'SyncEventsQuery', {}, { token: ann.accessToken })).syncEvents;
  assert.deepEqual(annEvents.map((e) => e.type), ['MESSAGE_delivered']);
  assert.deepEqual(annEvents[0].MESSAGE_deliveredPayload,
    { conversationId: 'ann-ben', messageId: 'm1', receiverDeviceId: ben.deviceId });

  // Reading it tells the sender's devices; the event names the reading device.
  await data(server, 'MessageReadMutation', { conversationId: 'ann-ben', messageId: 'm1', senderId: 'ann' }, { token: ben.accessToken });
  const state = await control(server, 'GET', 'state');
  assert.deepEqual(state.body.queues[ann.deviceId].map((e) => e.type), ['MESSAGE_delivered', 'MESSAGE_read']);
  assert.deepEqual(state.body.queues['ann-phone'].map((e) => e.type),
    ['DEVICE_added', 'CONVERSATION_participantDeviceAdded', 'MESSAGE_delivered', 'MESSAGE_read']);
  const read = state.body.queues['ann-phone'][3];
  assert.deepEqual(JSON.parse(read.payload), { conversationId: 'ann-ben', messageId: 'm1', receiverDeviceId: ben.deviceId });
  assert.equal(read.deviceId, ben.deviceId);
  assert.deepEqual(state.body.queues[ben.deviceId], []);

  // The reader's second receipt goes to its own user: its own device learns the read too.
  await data(server, 'MessageReadMutation', { conversationId: 'ann-ben', messageId: 'm1', senderId: 'ben' }, { token: ben.accessToken });
  const after = await control(server, 'GET', 'state');
  assert.deepEqual(after.body.queues[ben.deviceId].map((e) => [e.type, e.deviceId]), [['MESSAGE_read', ben.deviceId]]);
});

test('the backup copy is kept with the message and never logged', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const ben = await signInWithNewDevice(server, 'ben@acme.test');
  await control(server, 'DELETE', 'requests');
  await data(server, 'AddMessageMutation', message(ben.deviceId, { backupMessage: { messageTLS: 'the plain backup' } }),
    { token: ann.accessToken });
  const state = await control(server, 'GET', 'state');
  assert.deepEqual(state.body.backups, [{ messageId: 'm1', conversationId: 'ann-ben', senderDeviceId: ann.deviceId }]);
  assert.ok(!JSON.stringify(state.body).includes('the plain backup'), 'the state shows no backup text');
  const log = await control(server, 'GET', 'requests');
  assert.ok(!JSON.stringify(log.body).includes('the plain backup'), 'the request log shows no backup text');
  // Each device's queue keeps the order the messages were sent in.
  for (const id of ['m2', 'm3', 'm4']) {
    await data(server, 'AddMessageMutation', message(ben.deviceId, { messageId: id }), { token: ann.accessToken });
  }
  const queued = (await control(server, 'GET', 'state')).body.queues[ben.deviceId]
    .filter((e) => e.type === 'MESSAGE_added').map((e) => JSON.parse(e.payload).messageId);
  assert.deepEqual(queued, ['m1', 'm2', 'm3', 'm4']);
});

test('a backup copy belongs to its conversation and to the device that sent the message', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  await control(server, 'POST', 'seed', { conversations: [{ id: 'cat-ben', conversationType: 'COUPLED', participants: ['cat', 'ben'] }] });
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const ben = await signInWithNewDevice(server, 'ben@acme.test');
  const cat = await signInWithNewDevice(server, 'cat@acme.test');
  const copies = () => [...server.store.backups.values()]
    .map((b) => [b.conversationId, b.senderDeviceId, b.messageTLS]).sort((a, b) => a[0].localeCompare(b[0]));
  await data(server, 'AddMessageMutation', message(ben.deviceId, { backupMessage: { messageTLS: 'ann wrote' } }),
    { token: ann.accessToken });

  // cat knows the id: in a conversation of her own it is another message; in ann's, not hers to send.
  await data(server, 'AddMessageMutation', message(ben.deviceId, { conversationId: 'cat-ben', backupMessage: { messageTLS: 'cat wrote' } }),
    { token: cat.accessToken });
  await control(server, 'POST', 'seed', { conversations: [{ id: 'team', conversationType: 'GROUP', participants: ['ann', 'ben', 'cat'] }] });
  await data(server, 'AddMessageMutation', message(ann.deviceId, { conversationId: 'team' }), { token: ann.accessToken });
  const before = (await control(server, 'GET', 'state')).body.queues[ben.deviceId].length;
  for (const [who, conversationId] of [[ben, 'ann-ben'], [cat, 'team']]) {
    const { message: refusal } = await errorOf(server, 'AddMessageMutation',
      message(ann.deviceId, { conversationId, backupMessage: { messageTLS: 'forged' } }), { token: who.accessToken });
    assert.equal(refusal, 'MESSAGE 001 --- That message id belongs to another sender', `${who.userId} in ${conversationId}`);
  }
  assert.equal((await control(server, 'GET', 'state')).body.queues[ben.deviceId].length, before, 'nothing queued for a refused message');
  assert.deepEqual(copies(), [
    ['ann-ben', ann.deviceId, 'ann wrote'], ['cat-ben', cat.deviceId, 'cat wrote'], ['team', ann.deviceId, 'plain text'],
  ]);
  // The sending device may send its message again (to another device, or once more).
  await data(server, 'AddMessageMutation', message(ben.deviceId, { backupMessage: { messageTLS: 'ann wrote again' } }),
    { token: ann.accessToken });
  assert.deepEqual(copies()[0], ['ann-ben', ann.deviceId, 'ann wrote again']);
  const listed = (await control(server, 'GET', 'state')).body.backups.map((b) => `${b.conversationId}/${b.messageId}`).sort();
  assert.deepEqual(listed, ['ann-ben/m1', 'cat-ben/m1', 'team/m1']);
});

test('messages and events stay within the caller\'s conversations and devices', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const cat = await signInWithNewDevice(server, 'cat@acme.test');
  const ben = await signInWithNewDevice(server, 'ben@acme.test');

  // cat is not in ann-ben.
  const notMember = await errorOf(server, 'AddMessageMutation', message(ben.deviceId), { token: cat.accessToken });
  assert.equal(notMember.message, 'CONVERSATION 001 --- Could not find conversation');
  // ann may not drop a message into a device outside the conversation.
  const wrongDevice = await errorOf(server, 'AddMessageMutation', message(cat.deviceId), { token: ann.accessToken });
  assert.equal(wrongDevice.message, 'DEVICE 001 --- Could not find that device.');
  // Nobody can acknowledge another device's events.
  await data(server, 'AddMessageMutation', message(ben.deviceId), { token: ann.accessToken });
  const benEvent = (await data(server, 'SyncEventsQuery', {}, { token: ben.accessToken })).syncEvents[0];
  const foreign = await errorOf(server, 'ConsumeSyncEventMutation', { eventId: benEvent.id }, { token: cat.accessToken });
  assert.match(foreign.message, /Could not find event/);
  assert.equal((await data(server, 'SyncEventsQuery', {}, { token: ben.accessToken })).syncEvents.length, 1);
});

test('the websocket handshake needs a valid device token', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const { login } = await data(server, 'LoginMutation', { email: 'ann@acme.test', password: 'correct horse' });
  const expired = (await control(server, 'POST', 'tokens', { userId: 'ann', deviceId: 'ann-phone', accessLifetimeSec: -1 })).body;
  for (const token of [null, 'garbage', login.accessToken, expired.accessToken]) {
    await assert.rejects(connect(server, token), /handshake answered 401/);
  }
  const ok = (await control(server, 'POST', 'tokens', { userId: 'ann', deviceId: 'ann-phone' })).body;
  const { ws } = await connect(server, ok.accessToken);
  ws.terminate();
});

test('injected events: every sync event type, typed payloads filled only when they fit', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const socket = await connect(server, ann.accessToken);
  t.after(() => socket.ws.terminate());

  const inject = (type, payload) => control(server, 'POST', 'events', { deviceId: ann.deviceId, type, payload });
  await inject('CONVERSATION_participantAdded', { conversationId: 'c', participants: [{ id: 'ben', isAdmin: false }] });
  await inject('CONVERSATION_participantDeleted', { conversationId: 'c', participantIds: ['ben'], reason: 'LEFT' });
  await inject('USER_updated', { id: 'ben' });
  await inject('MESSAGE_added', { conversationId: 'c' }); // lacks required keys
  await inject('DEVICE_history', {});
  await inject('CONVERSATION_signal', '{"conversationId":"c"}');
  const bad = await control(server, 'POST', 'events', { deviceId: ann.deviceId, type: 'CONVERSATION_participantsAdded', payload: {} });
  assert.equal(bad.status, 400);

  await until(() => socket.frames.length === 6);
  const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token: ann.accessToken });
  assert.deepEqual(syncEvents.map((e) => e.type), ['CONVERSATION_participantAdded', 'CONVERSATION_participantDeleted',
    'USER_updated', 'MESSAGE_added', 'DEVICE_history', 'CONVERSATION_signal']);
  assert.equal(syncEvents[0].CONVERSATION_participantsAddedPayload.participants[0].id, 'ben');
  assert.deepEqual(syncEvents[1].CONVERSATION_participantsDeletedPayload, { conversationId: 'c', participantIds: ['ben'], reason: 'LEFT' });
  assert.equal(syncEvents[2].USER_updatedPayload.id, 'ben');
  assert.equal(syncEvents[2].USER_updatedPayload.firstName, null);
  assert.equal(syncEvents[3].MESSAGE_addedPayload, null, 'a payload missing required keys stays only in the text');
  assert.equal(syncEvents[3].payload, '{"conversationId":"c"}');
  assert.equal(syncEvents[5].payload, '{"conversationId":"c"}');
});
