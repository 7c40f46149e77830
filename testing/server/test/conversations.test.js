'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, data, errorOf, control, seedWorld, signInWithNewDevice } = require('../test-support/helpers');

const types = async (server, deviceId) => (await control(server, 'GET', 'state')).body.queues[deviceId].map((e) => e.type);

test('conversations: creation, listing, group management and who may do what', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const ben = await signInWithNewDevice(server, 'ben@acme.test');
  const cat = await signInWithNewDevice(server, 'cat@acme.test');
  const oz = (await control(server, 'POST', 'tokens', { userId: 'oz', deviceId: 'oz-phone' })).body;

  await t.test('contacts are the other users of the same company', async () => {
    const { groupContacts } = await data(server, 'GroupContactsQuery', { skip: 0, limit: 100 }, { token: ann.accessToken });
    assert.deepEqual(groupContacts.map((c) => c.id), ['ben', 'cat']);
    const page = await data(server, 'GroupContactsQuery', { skip: 1, limit: 1 }, { token: ann.accessToken });
    assert.deepEqual(page.groupContacts.map((c) => c.id), ['cat']);
  });

  let groupId;
  await t.test('creating a group tells every member\'s devices', async () => {
    const { createConversation } = await data(server, 'CreateConversationMutation',
      { name: 'Team', participants: ['ann', 'ben'], conversationType: 'GROUP' }, { token: ann.accessToken });
    groupId = createConversation.id;
    assert.deepEqual(createConversation.participants.map((p) => [p.id, p.isAdmin]), [['ann', true], ['ben', false]]);
    assert.ok((await types(server, ben.deviceId)).includes('CONVERSATION_added'));
    assert.ok((await types(server, ann.deviceId)).includes('CONVERSATION_added'), 'the creating device too');
    const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token: ben.accessToken });
    const added = syncEvents.find((e) => e.type === 'CONVERSATION_added').CONVERSATION_addedPayload;
    assert.equal(added.name, 'Team');
    assert.deepEqual(added.participantDevices.find((p) => p.userId === 'ann').deviceIds.sort(), ['ann-phone', ann.deviceId].sort());
  });

  await t.test('a one-to-one conversation is created once per pair', async () => {
    const again = await data(server, 'CreateConversationMutation',
      { name: '', participants: ['ben', 'ann'], conversationType: 'COUPLED' }, { token: ben.accessToken });
    assert.equal(again.createConversation.id, 'ann-ben');
  });

  await t.test('creation is refused for foreign users or without the creator', async () => {
    const foreign = await errorOf(server, 'CreateConversationMutation',
      { name: '', participants: ['ann', 'oz'], conversationType: 'COUPLED' }, { token: ann.accessToken });
    assert.equal(foreign.message, 'USER 004 --- Could not find that user');
    const without = await errorOf(server, 'CreateConversationMutation',
      { name: 'x', participants: ['ben', 'cat'], conversationType: 'GROUP' }, { token: ann.accessToken });
    assert.match(without.message, /^CONVERSATION 004 --- /);
  });

  await t.test('each user lists only their own conversations', async () => {
    const list = async (token) => (await data(server, 'ConversationsQuery', { skip: 0, limit: 100 }, { token })).conversations;
    assert.deepEqual((await list(ann.accessToken)).map((c) => c.id), ['ann-ben', groupId]);
    assert.deepEqual(await list(cat.accessToken), []);
    assert.deepEqual(await list(oz.accessToken), []);
    const group = (await list(ben.accessToken)).find((c) => c.id === groupId);
    assert.equal(group.conversationType, 'GROUP');
    assert.ok(group.createdAt && group.updatedAt);
  });

  await t.test('only members act on a conversation, only admins manage a group', async () => {
    const variables = { name: 'Renamed', conversationId: groupId };
    assert.equal((await errorOf(server, 'UpdateGroupConversationMutation', variables, { token: cat.accessToken })).message,
      'CONVERSATION 001 --- Could not find conversation');
    assert.equal((await errorOf(server, 'UpdateGroupConversationMutation', variables, { token: ben.accessToken })).message,
      'CONVERSATION 002 --- Only an administrator of the group may do that');
    await data(server, 'UpdateGroupConversationMutation', variables, { token: ann.accessToken });
    assert.equal((await errorOf(server, 'DeleteCoupledConversationMutation', { conversationId: 'ann-ben' }, { token: cat.accessToken })).message,
      'CONVERSATION 001 --- Could not find conversation');
    assert.equal((await errorOf(server, 'DeleteGroupConversationMutation', { conversationId: 'ann-ben' }, { token: ann.accessToken })).message,
      'CONVERSATION 003 --- Wrong conversation type for this operation');
  });

  await t.test('members are added and removed, admins named; members may leave', async () => {
    await data(server, 'AddGroupConversationParticipantsMutation', { conversationId: groupId, participantsIds: ['cat'] }, { token: ann.accessToken });
    assert.ok((await types(server, cat.deviceId)).includes('CONVERSATION_added'));
    assert.ok((await types(server, ben.deviceId)).includes('CONVERSATION_participantAdded'));
    await data(server, 'MakeGroupConversationAdminMutation', { participantId: 'ben', conversationId: groupId }, { token: ann.accessToken });
    await data(server, 'DeleteGroupConversationParticipantsMutation', { conversationId: groupId, participantsIds: ['cat'] }, { token: ben.accessToken });
    await data(server, 'AddGroupConversationParticipantsMutation', { conversationId: groupId, participantsIds: ['cat'] }, { token: ben.accessToken });
    await data(server, 'DeleteGroupConversationAdminMutation', { participantId: 'ben', conversationId: groupId }, { token: ann.accessToken });
    const notAdmin = await errorOf(server, 'DeleteGroupConversationParticipantsMutation',
      { conversationId: groupId, participantsIds: ['ann'] }, { token: cat.accessToken });
    assert.match(notAdmin.message, /^CONVERSATION 002 --- /);
    await data(server, 'DeleteGroupConversationParticipantsMutation', { conversationId: groupId, participantsIds: ['cat'] }, { token: cat.accessToken });
    const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token: ann.accessToken });
    const deleted = syncEvents.filter((e) => e.type === 'CONVERSATION_participantDeleted').map((e) => e.CONVERSATION_participantsDeletedPayload);
    assert.deepEqual(deleted.map((d) => d.reason), ['DELETED', 'LEFT']);
    const own = syncEvents.filter((e) => e.type === 'CONVERSATION_participantAdminUpdated').map((e) => e.CONVERSATION_participantAdminUpdatedPayload);
    assert.deepEqual(own.map((a) => a.isAdmin), [true, false], 'the acting device learns the admin changes too');
    const benEvents = (await data(server, 'SyncEventsQuery', {}, { token: ben.accessToken })).syncEvents;
    const admin = benEvents.filter((e) => e.type === 'CONVERSATION_participantAdminUpdated')
      .map((e) => e.CONVERSATION_participantAdminUpdatedPayload);
    assert.deepEqual(admin, [{ conversationId: groupId, participantId: 'ben', isAdmin: true },
      { conversationId: groupId, participantId: 'ben', isAdmin: false }]);
  });

  await t.test('a group holds 25 members besides its creator when made, 25 in all when members are added', async () => {
    const extra = [];
    for (let i = 0; i < 26; i += 1) extra.push({ id: `m${i}`, email: `m${i}@acme.test`, password: 'pw', firstName: 'M', lastName: `${i}`, companyId: 'acme' });
    await control(server, 'POST', 'seed', { users: extra });
    const ids = extra.map((u) => u.id);
    const tooMany = await errorOf(server, 'CreateConversationMutation',
      { name: 'Big', participants: ['ann', ...ids], conversationType: 'GROUP' }, { token: ann.accessToken });
    assert.match(tooMany.message, /^CONVERSATION 005 --- /);
    const { createConversation: full } = await data(server, 'CreateConversationMutation',
      { name: 'Full', participants: ['ann', ...ids.slice(0, 25)], conversationType: 'GROUP' }, { token: ann.accessToken });
    assert.equal(full.participants.length, 26, 'the creator and 25 others');
    const refused = await errorOf(server, 'AddGroupConversationParticipantsMutation',
      { conversationId: full.id, participantsIds: ['ben'] }, { token: ann.accessToken });
    assert.match(refused.message, /^CONVERSATION 005 --- /);
    const { createConversation: small } = await data(server, 'CreateConversationMutation',
      { name: 'Small', participants: ['ann', ...ids.slice(0, 23)], conversationType: 'GROUP' }, { token: ann.accessToken });
    const over = await errorOf(server, 'AddGroupConversationParticipantsMutation',
      { conversationId: small.id, participantsIds: ['ben', 'cat'] }, { token: ann.accessToken });
    assert.match(over.message, /^CONVERSATION 005 --- /, '24 members and 2 more');
    await data(server, 'AddGroupConversationParticipantsMutation', { conversationId: small.id, participantsIds: ['ben', ids[0]] }, { token: ann.accessToken });
    const state = (await control(server, 'GET', 'state')).body;
    assert.equal(state.conversations.find((c) => c.id === small.id).members.length, 25, 'an id already a member is not counted');
    await data(server, 'DeleteGroupConversationMutation', { conversationId: full.id }, { token: ann.accessToken });
    await data(server, 'DeleteGroupConversationMutation', { conversationId: small.id }, { token: ann.accessToken });
  });

  await t.test('allParticipantsDevices lists the users the caller shares conversations with', async () => {
    const { allParticipantsDevices } = await data(server, 'AllParticipantsDevicesQuery', {}, { token: cat.accessToken });
    assert.deepEqual(allParticipantsDevices.map((p) => p.userId), ['cat'], 'cat left the group');
    const forBen = (await data(server, 'AllParticipantsDevicesQuery', {}, { token: ben.accessToken })).allParticipantsDevices;
    assert.deepEqual(forBen.map((p) => p.userId).sort(), ['ann', 'ben']);
  });

  await t.test('deleting a group removes it for everyone', async () => {
    await data(server, 'DeleteGroupConversationMutation', { conversationId: groupId }, { token: ann.accessToken });
    assert.ok((await types(server, ben.deviceId)).includes('CONVERSATION_deleted'));
    const list = (await data(server, 'ConversationsQuery', { skip: 0, limit: 100 }, { token: ben.accessToken })).conversations;
    assert.deepEqual(list.map((c) => c.id), ['ann-ben']);
  });
});
