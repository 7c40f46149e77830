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
