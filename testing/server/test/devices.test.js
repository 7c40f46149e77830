'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, data, errorOf, control, seedWorld, signInWithNewDevice, PASSWORD, connect, until } = require('../test-support/helpers');
const { addDemo } = require('../server');

const queueOf = async (server, deviceId) => (await control(server, 'GET', 'state')).body.queues[deviceId] || [];
const payloadsOf = async (server, deviceId, type) => (await queueOf(server, deviceId))
  .filter((e) => e.type === type).map((e) => JSON.parse(e.payload));

test('tenant resolution of the demo company names this server and no organization', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  const [alice] = addDemo(server.store, 'demo password');
  const res = await fetch(`${server.baseUrl}/resolve-tenant-urls?email=${encodeURIComponent(alice.email)}`);
  assert.equal(res.status, 200);
  const ws = server.baseUrl.replace('http:', 'ws:');
  assert.deepEqual(await res.json(),
    { gateway: server.baseUrl, sync: ws, companyName: 'Tolvic Demo', organizationId: null, ws: `${ws}/realtime` });
});

test('a device removed by another sign-in is told so and can only fetch that; the others learn of it', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const first = await signInWithNewDevice(server, 'ann@acme.test');
  const ben = await signInWithNewDevice(server, 'ben@acme.test');
  const cat = await signInWithNewDevice(server, 'cat@acme.test');
  const socket = await connect(server, first.accessToken);
  t.after(() => socket.ws.terminate());
  await control(server, 'POST', 'events', { userId: 'ben', type: 'DEVICE_history', payload: {} });
  const benBefore = (await queueOf(server, ben.deviceId)).length;

  // A second installation signs in and makes room, as the client does.
  const { login } = await data(server, 'LoginMutation', { email: 'ann@acme.test', password: PASSWORD });
  const { deleteDevice } = await data(server, 'DeleteDeviceMutation', { deviceId: first.deviceId }, { token: login.accessToken });
  assert.equal(deleteDevice.success, true);

  // The removed device: one frame, then the socket closes; its queue holds only its disconnection.
  await until(() => socket.closedWith() !== null);
  assert.equal(socket.closedWith(), 4001);
  assert.deepEqual(socket.frames.map((f) => f.type), ['USER_disconnectedByOtherDevice']);
  const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token: first.accessToken });
  assert.deepEqual(syncEvents.map((e) => e.type).slice(-1), ['USER_disconnectedByOtherDevice']);
  const other = await errorOf(server, 'AllDevicesQuery', {}, { token: first.accessToken });
  assert.equal(other.reason, '#logout');
  for (const e of syncEvents) await data(server, 'ConsumeSyncEventMutation', { eventId: e.id }, { token: first.accessToken });
  // Once drained, the removed device is gone altogether.
  assert.equal((await errorOf(server, 'SyncEventsQuery', {}, { token: first.accessToken })).reason, '#logout');
  assert.equal(await queueOf(server, first.deviceId).then((q) => q.length), 0);

  // ann's remaining device and ben's devices (he shares a conversation with ann) are told.
  assert.deepEqual(await payloadsOf(server, 'ann-phone', 'DEVICE_deleted'), [{ deviceId: first.deviceId }]);
  for (const deviceId of ['ben-phone', ben.deviceId]) {
    assert.deepEqual(await payloadsOf(server, deviceId, 'CONVERSATION_participantDeviceDeleted'),
      [{ deviceId: first.deviceId, userId: 'ann' }]);
  }
  assert.equal((await queueOf(server, ben.deviceId)).length, benBefore + 1);
  // cat shares no conversation with ann and hears nothing of it.
  assert.deepEqual(await payloadsOf(server, cat.deviceId, 'CONVERSATION_participantDeviceDeleted'), []);

  // A device that removes itself is not told it was disconnected.
  const self = await signInWithNewDevice(server, 'cat@acme.test');
  await data(server, 'DeleteDeviceMutation', { deviceId: self.deviceId }, { token: self.accessToken });
  assert.equal((await errorOf(server, 'SyncEventsQuery', {}, { token: self.accessToken })).reason, '#logout');
});

test('members of a group learn the devices of the members added to it', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const cat = await signInWithNewDevice(server, 'cat@acme.test');
  const { createConversation } = await data(server, 'CreateConversationMutation',
    { name: 'Team', participants: ['ann', 'ben'], conversationType: 'GROUP' }, { token: ann.accessToken });
  await data(server, 'AddGroupConversationParticipantsMutation',
    { conversationId: createConversation.id, participantsIds: ['cat'] }, { token: ann.accessToken });

  const catDevices = [{ deviceId: cat.deviceId, userId: 'cat' }];
  for (const deviceId of ['ann-phone', ann.deviceId, 'ben-phone']) {
    const added = await payloadsOf(server, deviceId, 'CONVERSATION_participantDeviceAdded');
    assert.deepEqual(added.filter((p) => p.userId === 'cat'), catDevices, deviceId);
  }
  const joined = await payloadsOf(server, cat.deviceId, 'CONVERSATION_added');
  assert.deepEqual(joined.map((p) => p.participantDevices.map((d) => d.userId)), [['ann', 'ben', 'cat']]);
});

test('expire-tokens makes a user\'s tokens issued so far count as expired', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const other = (await control(server, 'POST', 'tokens', { userId: 'ann', deviceId: 'ann-phone' })).body;
  const ben = await signInWithNewDevice(server, 'ben@acme.test');

  const answer = await control(server, 'POST', 'expire-tokens', { userId: 'ann', deviceId: ann.deviceId });
  assert.deepEqual(answer.body, { access: 1, refresh: 0 });
  const expired = await errorOf(server, 'AllDevicesQuery', {}, { token: ann.accessToken });
  assert.equal(expired.message, 'AUTH 002 --- Access token expired');
  assert.equal(expired.reason, undefined);
  await assert.rejects(connect(server, ann.accessToken), /401/);
  await data(server, 'AllDevicesQuery', {}, { token: other.accessToken });
  await data(server, 'AllDevicesQuery', {}, { token: ben.accessToken });

  // The refresh token still exchanges for a pair that works.
  const { refreshTokens } = await data(server, 'RefreshTokensMutation',
    { refreshToken: ann.refreshToken, accessToken: ann.accessToken });
  await data(server, 'AllDevicesQuery', {}, { token: refreshTokens.accessToken });

  // With refresh, the refresh token is refused and the client is told to sign out.
  assert.deepEqual((await control(server, 'POST', 'expire-tokens', { userId: 'ann', refresh: true })).body,
    { access: 4, refresh: 4 });
  const refused = await errorOf(server, 'RefreshTokensMutation',
    { refreshToken: refreshTokens.refreshToken, accessToken: refreshTokens.accessToken });
  assert.equal(refused.message, 'AUTH 004 --- Invalid refresh token');
  assert.equal(refused.reason, '#logout');
  await data(server, 'AllDevicesQuery', {}, { token: ben.accessToken });
  assert.equal((await control(server, 'POST', 'expire-tokens', { userId: 'nobody' })).status, 400);
});
