'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startServer, data, errorOf, control, seedWorld, signInWithNewDevice, until } = require('../test-support/helpers');

const RANGE = { 'x-goog-content-length-range': '1,104857600', 'Content-Type': 'application/octet-stream' };

async function world(t) {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const ben = await signInWithNewDevice(server, 'ben@acme.test');
  const cat = await signInWithNewDevice(server, 'cat@acme.test');
  return { server, ann, ben, cat };
}

async function uploadUrl(server, who, extra = {}) {
  const { blobUploadUrl } = await data(server, 'BlobUploadUrlMutation',
    { type: 'MESSAGE_attachment', conversationId: 'ann-ben', attachmentId: 'att-1', ...extra }, { token: who.accessToken });
  return blobUploadUrl;
}

const put = (url, body, headers = RANGE) => fetch(url, { method: 'PUT', headers, body });

test('blobs: an uploaded blob is announced to the other devices and read back byte for byte by a member', async (t) => {
  const { server, ann, ben } = await world(t);
  const { url, blobId } = await uploadUrl(server, ann);
  assert.match(url, new RegExp(`^${server.baseUrl}/blobs/${blobId}\\?`));
  const bytes = Buffer.from(Array.from({ length: 70000 }, (_, i) => i % 251));
  assert.equal((await put(url, bytes)).status, 200);

  const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token: ben.accessToken });
  const uploaded = syncEvents.filter((e) => e.type === 'MESSAGE_attachmentUploaded');
  assert.equal(uploaded.length, 1);
  assert.deepEqual(uploaded[0].MESSAGE_attachmentUploadedPayload, { blobId, attachmentId: 'att-1', conversationId: 'ann-ben' });
  const own = await data(server, 'SyncEventsQuery', {}, { token: ann.accessToken });
  assert.equal(own.syncEvents.filter((e) => e.type === 'MESSAGE_attachmentUploaded').length, 0, 'not to the uploading device');

  const { blobDownloadUrl } = await data(server, 'BlobDownloadUrlMutation', { blobId }, { token: ben.accessToken });
  const res = await fetch(blobDownloadUrl.url);
  assert.equal(res.status, 200);
  assert.deepEqual(Buffer.from(await res.arrayBuffer()), bytes);
});

test('blobs: only members of the blob\'s conversation get a download address', async (t) => {
  const { server, ann, cat } = await world(t);
  const { url, blobId } = await uploadUrl(server, ann);
  await put(url, Buffer.from('x'));
  assert.match((await errorOf(server, 'BlobDownloadUrlMutation', { blobId }, { token: cat.accessToken })).message, /BLOB 001/);
  assert.match((await errorOf(server, 'BlobDownloadUrlMutation', { blobId: 'nope' }, { token: ann.accessToken })).message, /BLOB 001/);
  assert.match((await errorOf(server, 'BlobUploadUrlMutation',
    { type: 'MESSAGE_attachment', conversationId: 'ann-ben', attachmentId: 'a' }, { token: cat.accessToken })).message, /CONVERSATION 001/);
  assert.match((await errorOf(server, 'BlobUploadUrlMutation',
    { type: 'MESSAGE_attachment', conversationId: 'ann-ben', attachmentId: '../x' }, { token: ann.accessToken })).message, /INPUT 001/);
});

test('blobs: a group picture comes only from an admin and, once stored, is the group\'s image for every member', async (t) => {
  const { server, ann, ben, cat } = await world(t);
  await control(server, 'POST', 'seed',
    { conversations: [{ id: 'team', conversationType: 'GROUP', participants: ['ann', 'ben'], admins: ['ann'], name: 'Team' }] });
  const pictureUrl = (who, conversationId) => data(server, 'BlobUploadUrlMutation',
    { type: 'CONVERSATION_image', conversationId }, { token: who.accessToken });
  for (const [who, conversationId, refusal] of [[ben, 'team', /^CONVERSATION 002 /], [cat, 'team', /^CONVERSATION 001 /],
    [ann, 'ann-ben', /^CONVERSATION 003 /]]) {
    const error = await errorOf(server, 'BlobUploadUrlMutation', { type: 'CONVERSATION_image', conversationId }, { token: who.accessToken });
    assert.match(error.message, refusal, `${who.userId} for ${conversationId}`);
  }
  const updates = async (who) => (await data(server, 'SyncEventsQuery', {}, { token: who.accessToken })).syncEvents
    .filter((e) => e.type === 'CONVERSATION_updated').map((e) => e.CONVERSATION_updatedPayload);

  const { url, blobId } = (await pictureUrl(ann, 'team')).blobUploadUrl;
  assert.equal((await put(url, Buffer.alloc(0))).status, 400);
  assert.deepEqual(await updates(ben), [], 'an address alone or a refused upload changes nothing');
  const picture = Buffer.from('group picture bytes');
  assert.equal((await put(url, picture)).status, 200);

  for (const who of [ann, ben]) {
    const [update, ...more] = await updates(who);
    assert.deepEqual(more, [], who.userId);
    assert.deepEqual({ ...update, updatedAt: null }, { id: 'team', image: blobId, name: 'Team', updatedAt: null }, who.userId);
    assert.ok(Number.isFinite(Date.parse(update.updatedAt)), update.updatedAt);
  }
  assert.deepEqual(await updates(cat), [], 'not to a non-member');
  const { conversations } = await data(server, 'ConversationsQuery', { skip: 0, limit: 10 }, { token: ben.accessToken });
  assert.equal(conversations.find((c) => c.id === 'team').image, blobId);
  const attachmentEvents = (await data(server, 'SyncEventsQuery', {}, { token: ben.accessToken })).syncEvents
    .filter((e) => e.type === 'MESSAGE_attachmentUploaded');
  assert.deepEqual(attachmentEvents, [], 'a picture is no attachment');

  const { blobDownloadUrl } = await data(server, 'BlobDownloadUrlMutation', { blobId }, { token: ben.accessToken });
  assert.deepEqual(Buffer.from(await (await fetch(blobDownloadUrl.url)).arrayBuffer()), picture);
  assert.match((await errorOf(server, 'BlobDownloadUrlMutation', { blobId }, { token: cat.accessToken })).message, /^BLOB 001 /);
});

test('blobs: a picture whose upload ends after its uploader stopped being an admin changes nothing', async (t) => {
  const { server, ann, ben } = await world(t);
  await control(server, 'POST', 'seed',
    { conversations: [{ id: 'team', conversationType: 'GROUP', participants: ['ann', 'ben'], admins: ['ann', 'ben'], name: 'Team' }] });
  const { url } = (await data(server, 'BlobUploadUrlMutation', { type: 'CONVERSATION_image', conversationId: 'team' },
    { token: ann.accessToken })).blobUploadUrl;
  await data(server, 'DeleteGroupConversationAdminMutation', { participantId: 'ann', conversationId: 'team' }, { token: ben.accessToken });
  assert.equal((await put(url, Buffer.from('late picture'))).status, 200);
  const { conversations } = await data(server, 'ConversationsQuery', { skip: 0, limit: 10 }, { token: ben.accessToken });
  assert.equal(conversations.find((c) => c.id === 'team').image, null);
});

test('blobs: pictures have public addresses for the uploader\'s company, attachments none', async (t) => {
  const { server, ann, ben } = await world(t);
  await control(server, 'POST', 'seed',
    { conversations: [{ id: 'team', conversationType: 'GROUP', participants: ['ann', 'ben'], admins: ['ann'], name: 'Team' }] });
  const picture = (await data(server, 'BlobUploadUrlMutation', { type: 'CONVERSATION_image', conversationId: 'team' },
    { token: ann.accessToken })).blobUploadUrl;
  assert.equal((await put(picture.url, Buffer.from('team picture'))).status, 200);
  const attachment = await uploadUrl(server, ann);
  assert.equal((await put(attachment.url, Buffer.from('attachment'))).status, 200);

  const { publicBlobDownloadUrl } = await data(server, 'PublicBlobDownloadUrlMutation', { blobId: picture.blobId }, { token: ben.accessToken });
  assert.deepEqual(Buffer.from(await (await fetch(publicBlobDownloadUrl.url)).arrayBuffer()), Buffer.from('team picture'));
  for (const blobId of [attachment.blobId, 'no-such-blob']) {
    assert.match((await errorOf(server, 'PublicBlobDownloadUrlMutation', { blobId }, { token: ben.accessToken })).message, /^BLOB 001 /, blobId);
  }
});

test('blobs: addresses are signed for one blob and one operation, and expire', async (t) => {
  const { server, ann, ben } = await world(t);
  const first = await uploadUrl(server, ann);
  const second = await uploadUrl(server, ann, { attachmentId: 'att-2' });
  const otherBlob = first.url.replace(first.blobId, second.blobId);
  const asGet = first.url.replace('op=put', 'op=get');
  const badSig = first.url.replace(/sig=([0-9a-f])/, (_m, c) => `sig=${c === '0' ? '1' : '0'}`);
  for (const [address, status] of [[otherBlob, 403], [badSig, 403]]) {
    assert.equal((await put(address, Buffer.from('x'))).status, status, address);
  }
  assert.equal((await fetch(asGet)).status, 403);
  assert.equal((await put(first.url, Buffer.from('x'), {})).status, 400, 'the content-length range header is required');
  assert.equal((await put(first.url, Buffer.alloc(0))).status, 400, 'below the range');
  assert.equal((await put(first.url, Buffer.alloc(11), { ...RANGE, 'x-goog-content-length-range': '1,10' })).status, 400);
  assert.equal((await put(first.url, Buffer.from('ok'))).status, 200);
  assert.equal((await put(first.url, Buffer.from('again'))).status, 409);

  const { blobDownloadUrl } = await data(server, 'BlobDownloadUrlMutation', { blobId: first.blobId }, { token: ben.accessToken });
  server.blobs.now = () => Date.now() + 16 * 60 * 1000;
  assert.equal((await fetch(blobDownloadUrl.url)).status, 403, 'expired');
});

test('blobs: one upload per address, also while the first is still arriving', async (t) => {
  const { server, ann, ben } = await world(t);
  const { url, blobId } = await uploadUrl(server, ann);
  // The first upload sends half its body and waits.
  const first = http.request(url, { method: 'PUT', headers: { ...RANGE, 'Content-Length': 8 } });
  const firstStatus = new Promise((resolve, reject) => {
    first.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    first.on('error', reject);
  });
  first.write('first');
  await until(() => server.blobs.putCount === 1);
  const second = await put(url, Buffer.from('second'));
  assert.equal(second.status, 409);
  first.end('!!!');
  assert.equal(await firstStatus, 200);
  const { blobDownloadUrl } = await data(server, 'BlobDownloadUrlMutation', { blobId }, { token: ben.accessToken });
  assert.equal(await (await fetch(blobDownloadUrl.url)).text(), 'first!!!');

  // An upload cut off halfway leaves the address free for the next try.
  const retry = await uploadUrl(server, ann, { attachmentId: 'att-2' });
  const cut = http.request(retry.url, { method: 'PUT', headers: { ...RANGE, 'Content-Length': 100 } });
  cut.on('error', () => {});
  cut.write('part');
  await until(() => server.blobs.putCount === 2);
  cut.destroy();
  await until(() => !server.blobs.blobs.get(retry.blobId).uploading);
  assert.equal((await put(retry.url, Buffer.from('whole'))).status, 200);
});

test('blobs: a profile picture names no conversation', async (t) => {
  const { server, ann, ben, cat } = await world(t);
  for (const who of [cat, ann]) {
    const { message } = await errorOf(server, 'BlobUploadUrlMutation', { type: 'USER_profilePicture', conversationId: 'ann-ben' },
      { token: who.accessToken });
    assert.equal(message, 'INPUT 001 --- A profile picture belongs to no conversation', who.userId);
  }
  const { url, blobId } = (await data(server, 'BlobUploadUrlMutation', { type: 'USER_profilePicture' }, { token: cat.accessToken }))
    .blobUploadUrl;
  assert.equal((await put(url, Buffer.from('cat picture'))).status, 200);
  const { publicBlobDownloadUrl } = await data(server, 'PublicBlobDownloadUrlMutation', { blobId }, { token: ben.accessToken });
  assert.equal(await (await fetch(publicBlobDownloadUrl.url)).text(), 'cat picture');
});

test('blobs: a stored profile picture becomes its uploader\'s, announced to the users sharing a conversation', async (t) => {
  const { server, ann, ben, cat } = await world(t);
  const updates = async (who) => (await data(server, 'SyncEventsQuery', {}, { token: who.accessToken })).syncEvents
    .filter((e) => e.type === 'USER_updated').map((e) => e.USER_updatedPayload);
  const { url, blobId } = (await data(server, 'BlobUploadUrlMutation', { type: 'USER_profilePicture' }, { token: ann.accessToken }))
    .blobUploadUrl;
  assert.equal((await put(url, Buffer.alloc(0))).status, 400);
  assert.deepEqual(await updates(ben), [], 'an address alone or a refused upload changes nothing');
  assert.equal((await put(url, Buffer.from('ann picture'))).status, 200);
  for (const who of [ann, ben]) {
    const [update, ...more] = await updates(who);
    assert.deepEqual(more, [], who.userId);
    assert.equal(update.id, 'ann', who.userId);
    assert.equal(update.profilePicture, blobId, who.userId);
    assert.equal(update.firstName, 'Ann', who.userId);
  }
  assert.deepEqual(await updates(cat), [], 'not to a user sharing no conversation');
});

test('blobs: the control interface counts concurrent GETs and flips a stored byte', async (t) => {
  const { server, ann, ben } = await world(t);
  const { url, blobId } = await uploadUrl(server, ann);
  await put(url, Buffer.from([1, 2, 3, 4]));
  await control(server, 'POST', 'blobs/config', { getDelayMs: 600, resetCounters: true });
  const { blobDownloadUrl } = await data(server, 'BlobDownloadUrlMutation', { blobId }, { token: ben.accessToken });
  await Promise.all([1, 2, 3].map(() => fetch(blobDownloadUrl.url).then((r) => r.arrayBuffer())));
  // A GET counts as ended once the server has handed over its last byte, which may come just
  // after the client has read them all.
  let stats = (await control(server, 'GET', 'blobs')).body;
  for (let i = 0; i < 100 && stats.activeGets !== 0; i++) {
    await new Promise((r) => setTimeout(r, 10));
    stats = (await control(server, 'GET', 'blobs')).body;
  }
  assert.equal(stats.maxConcurrentGets, 3);
  assert.equal(stats.activeGets, 0);
  assert.equal(stats.getCount, 3);

  assert.equal((await control(server, 'POST', 'blobs/flip', { blobId, offset: 2 })).status, 200);
  const res = await fetch(blobDownloadUrl.url);
  assert.deepEqual([...Buffer.from(await res.arrayBuffer())], [1, 2, 0xfc, 4]);
  assert.equal((await control(server, 'POST', 'blobs/flip', { blobId, offset: 4 })).status, 400);
});
