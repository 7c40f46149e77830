'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, data, errorOf, control, PASSWORD } = require('../test-support/helpers');

const pad = (n) => String(n).padStart(3, '0');

// me and 150 colleagues (no password: they only fill the lists), 120 conversations of me.
async function seedLists(server) {
  const users = [{ id: 'me', email: 'me@acme.test', password: PASSWORD, firstName: 'Me', lastName: 'Self' }];
  for (let i = 0; i < 150; i += 1) {
    users.push({ id: `u${pad(i)}`, email: `u${pad(i)}@acme.test`, firstName: `F${pad(i)}`, lastName: `L${pad(149 - i)}` });
  }
  const conversations = [];
  for (let i = 0; i < 120; i += 1) {
    conversations.push({ id: `c${pad(i)}`, conversationType: 'GROUP', participants: ['me', `u${pad(i)}`], name: `G${i}` });
  }
  const { status, body } = await control(server, 'POST', 'seed', {
    companies: [{ id: 'acme', name: 'Acme' }], users, conversations,
  });
  assert.equal(status, 200, JSON.stringify(body));
  const { login } = await data(server, 'LoginMutation', { email: 'me@acme.test', password: PASSWORD });
  return login.accessToken;
}

test('lists page like the real server: fixed order, skip and limit, at most 100 a page', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  const token = await seedLists(server);
  const contacts = async (skip, limit) => (await data(server, 'GroupContactsQuery', { skip, limit }, { token })).groupContacts;
  const conversations = async (skip, limit) => (await data(server, 'ConversationsQuery', { skip, limit }, { token })).conversations;

  await t.test('contacts come by last name, first name and id, page after page without gaps', async () => {
    const first = await contacts(0, 100);
    const second = await contacts(100, 100);
    const third = await contacts(200, 100);
    assert.deepEqual([first.length, second.length, third.length], [100, 50, 0]);
    const ids = [...first, ...second].map((c) => c.id);
    assert.equal(new Set(ids).size, 150);
    assert.equal(ids[0], 'u149', 'L000 comes first');
    assert.ok(!ids.includes('me'), 'the caller is no contact of their own');
    assert.deepEqual((await contacts(99, 2)).map((c) => c.id), ids.slice(99, 101));
  });

  await t.test('a page never holds more than 100, whatever the limit', async () => {
    assert.equal((await contacts(0, 500)).length, 100);
    assert.equal((await conversations(0, 1000)).length, 100);
    assert.equal((await conversations(100, 100)).length, 20);
  });

  await t.test('conversations come oldest first, then by id', async () => {
    const ids = [...await conversations(0, 100), ...await conversations(100, 100)].map((c) => c.id);
    assert.equal(new Set(ids).size, 120);
    assert.deepEqual(ids.slice(0, 3), ['c000', 'c001', 'c002']);
  });

  await t.test('a negative skip or limit is refused', async () => {
    const error = await errorOf(server, 'GroupContactsQuery', { skip: -1, limit: 100 }, { token });
    assert.match(error.message, /must not be negative/);
  });

  await t.test('a failure armed for one page hits only the request for that page', async () => {
    const armed = await control(server, 'POST', 'fail', {
      operation: 'GroupContactsQuery', variables: { skip: 100 }, error: { message: 'SERVER 500 --- Page lost' },
    });
    assert.equal(armed.status, 200);
    assert.equal((await contacts(0, 100)).length, 100);
    const failed = await errorOf(server, 'GroupContactsQuery', { skip: 100, limit: 100 }, { token });
    assert.equal(failed.message, 'SERVER 500 --- Page lost');
    assert.equal((await contacts(100, 100)).length, 50, 'the rule was used up');
    const refused = await control(server, 'POST', 'fail', { operation: 'GroupContactsQuery', variables: [100], drop: true });
    assert.equal(refused.status, 400);
  });
});
