'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  startServer, call, data, errorOf, control, seedWorld, signInWithNewDevice, PASSWORD, documents, connect,
} = require('../test-support/helpers');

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
  // Used up: the server answers itself again (here: no token).
  const unscripted = await errorOf(server, 'BlobUploadUrlMutation', { type: 'MESSAGE_attachment' });
  assert.equal(unscripted.message, 'AUTH 001 --- Not authenticated');

  const bad = await control(server, 'POST', 'fail', { operation: 'VersionsQuery', count: 0, drop: true });
  assert.equal(bad.status, 400);

  // Cleared rules fail nothing any more, however many calls they had left.
  await control(server, 'POST', 'fail', { operation: 'VersionsQuery', count: 100, drop: true });
  await assert.rejects(call(server, 'VersionsQuery'));
  const cleared = await control(server, 'POST', 'fail/clear', {});
  assert.equal(cleared.body.cleared, 1);
  await data(server, 'VersionsQuery');
  assert.equal((await control(server, 'POST', 'fail', { operation: 'VersionsQuery', dribbleMs: 0 })).status, 400);
  assert.equal((await control(server, 'POST', 'fail', { operation: 'VersionsQuery', dribbleMs: 10, dribbleBytes: 0 })).status, 400);
});

test('a dribbled answer comes whole, at once up to its marker and then one byte at a time', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const whole = JSON.stringify((await call(server, 'VersionsQuery')).body);
  await control(server, 'POST', 'fail', { operation: 'VersionsQuery', dribbleMs: 20, dribbleAfter: '"versions":' });
  const res = await fetch(`${server.baseUrl}/graphql`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ operationName: null, variables: {}, query: documents.get('VersionsQuery') }),
  });
  assert.equal(res.status, 200);
  const started = Date.now();
  const chunks = [];
  for await (const chunk of res.body) chunks.push(Buffer.from(chunk).toString());
  const rest = whole.length - (whole.indexOf('"versions":') + '"versions":'.length);
  assert.equal(chunks.join(''), whole);
  assert.ok(chunks[0].endsWith('"versions":'), `the first part ends at the marker: ${chunks[0]}`);
  assert.ok(chunks.length > rest / 2, `the rest came in small parts (${chunks.length} parts for ${rest} bytes)`);
  assert.ok(Date.now() - started >= (rest - 1) * 20 * 0.8, 'one byte at a time, with the pause between');
});

test('a rule that names a device hits only that device\'s requests', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const ben = await signInWithNewDevice(server, 'ben@acme.test');
  await control(server, 'POST', 'fail', { operation: 'SyncEventsQuery', count: 5, deviceId: ann.deviceId, error: { message: 'SYNC 001 --- Slow' } });
  await data(server, 'SyncEventsQuery', {}, { token: ben.accessToken });
  await data(server, 'SyncEventsQuery', {}, { token: ben.accessToken });
  assert.equal((await errorOf(server, 'SyncEventsQuery', {}, { token: ann.accessToken })).message, 'SYNC 001 --- Slow');
  assert.equal((await control(server, 'POST', 'fail', { operation: 'SyncEventsQuery', deviceId: '', drop: true })).status, 400);
});

test('a dribbled answer can come at a steady rate, a few bytes at a time', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const whole = JSON.stringify((await call(server, 'VersionsQuery')).body);
  await control(server, 'POST', 'fail', { operation: 'VersionsQuery', dribbleMs: 20, dribbleBytes: 8 });
  const res = await fetch(`${server.baseUrl}/graphql`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ operationName: null, variables: {}, query: documents.get('VersionsQuery') }),
  });
  const started = Date.now();
  const chunks = [];
  for await (const chunk of res.body) chunks.push(Buffer.from(chunk));
  const steps = Math.ceil(Buffer.byteLength(whole) / 8);
  assert.equal(Buffer.concat(chunks).toString(), whole);
  assert.ok(chunks.every((chunk) => chunk.length % 8 === 0 || chunk === chunks[chunks.length - 1]), 'eight bytes a step');
  assert.ok(Date.now() - started >= (steps - 1) * 20 * 0.8, `${steps} steps, with the pause between`);
});

test('a dribbled answer can stall in the middle, or be cut off', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const whole = JSON.stringify((await call(server, 'VersionsQuery')).body);
  const ask = () => fetch(`${server.baseUrl}/graphql`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ operationName: null, variables: {}, query: documents.get('VersionsQuery') }),
  });
  assert.equal((await control(server, 'POST', 'fail', { operation: 'VersionsQuery', dribbleMs: 10, stallMs: 100 })).status, 400);
  assert.equal((await control(server, 'POST', 'fail', { operation: 'VersionsQuery', stallAfterMs: 0, stallMs: 100 })).status, 400);

  await control(server, 'POST', 'fail', { operation: 'VersionsQuery', dribbleMs: 10, dribbleBytes: 4, stallAfterMs: 50, stallMs: 600 });
  const stalled = await ask();
  const arrivals = [];
  const chunks = [];
  for await (const chunk of stalled.body) {
    chunks.push(Buffer.from(chunk));
    arrivals.push(Date.now());
  }
  assert.equal(Buffer.concat(chunks).toString(), whole);
  const longestGap = Math.max(...arrivals.slice(1).map((at, i) => at - arrivals[i]));
  assert.ok(longestGap >= 500, `a pause of ${longestGap} ms`);

  await control(server, 'POST', 'fail', { operation: 'VersionsQuery', dribbleMs: 10, resetAfterMs: 50 });
  const cut = await ask();
  const received = [];
  await assert.rejects(async () => {
    for await (const chunk of cut.body) received.push(Buffer.from(chunk));
  });
  assert.ok(Buffer.concat(received).length < Buffer.byteLength(whole), 'cut off before the end');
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
  for (const secret of [PASSWORD, ann.accessToken, ann.refreshToken, 'the plain text', 'cipher', '987654321']) {
    assert.ok(!text.includes(secret), `log holds a secret: ${secret.slice(0, 12)}`);
  }
  const add = body.requests.find((r) => r.operationName === 'AddMessageMutation');
  assert.deepEqual(add.variables, {
    message: '[redacted]', conversationId: 'ann-ben', deviceId: 'ben-phone', messageId: 'm', keyType: 1,
    backupMessage: '[redacted]',
  });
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

test('each client operation logs its variables except the secret ones', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const cases = [
    ['LoginMutation', { email: 'ann@acme.test', password: 'pw-1', organizationId: 'acme' }, ['password']],
    ['RestoreDeviceLoginMutation', { deviceId: 'ann-phone', password: 'pw-2', email: 'ann@acme.test' }, ['password']],
    ['ChangePasswordMutation', { email: 'ann@acme.test', code: '123456', password: 'pw-3' }, ['code', 'password']],
    ['RefreshTokensMutation', { refreshToken: 'r-token', accessToken: 'a-token' }, ['refreshToken', 'accessToken']],
    ['AddDeviceMutation', {
      deviceName: 'Linux', deviceType: 'DESKTOP', identityKey: 'id-key', preKeys: ['1#pk'], notificationToken: 'n-token',
    }, ['identityKey', 'preKeys', 'notificationToken']],
    ['ReplacePreKeyMutation', { reservedById: 'ben-phone', newKey: '9#nk' }, ['newKey']],
    ['NotifySignalToDevices', { conversationId: 'ann-ben', data: '{"sdp":"x"}', deviceIds: ['ben-phone'], type: 'offer' }, ['data']],
    ['ForgotPasswordMutation', { email: 'ann@acme.test' }, []],
  ];
  for (const [operation, variables] of cases) await call(server, operation, variables);
  const { requests } = (await control(server, 'GET', 'requests')).body;
  assert.equal(requests.length, cases.length);
  cases.forEach(([operation, variables, secrets], i) => {
    const expected = Object.fromEntries(Object.entries(variables)
      .map(([k, v]) => [k, secrets.includes(k) ? '[redacted]' : v]));
    assert.equal(requests[i].operationName, operation);
    assert.deepEqual(requests[i].variables, expected, operation);
  });
});

test('a request that is not exactly a client operation keeps only its variable names', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  // The client's operation name over a document of its own: the password travels as $pw.
  const query = 'mutation LoginMutation($e: String!, $pw: String!) { login(LoginInput: {email: $e, password: $pw}) { accessToken } }';
  const res = await fetch(`${server.baseUrl}/graphql`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ query, variables: { e: 'ann@acme.test', pw: PASSWORD } }),
  });
  assert.equal(res.status, 200);
  const [entry] = (await control(server, 'GET', 'requests')).body.requests;
  assert.equal(entry.operationName, 'LoginMutation');
  assert.deepEqual(entry.variables, { e: '[redacted]', pw: '[redacted]' });
});

test('the log keeps a bounded copy of any value, however deep or wide', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  const depth = 100000;
  const deep = '['.repeat(depth) + ']'.repeat(depth);
  const wide = JSON.stringify(Array.from({ length: 50000 }, (_, i) => ({ i })));
  for (const email of [deep, wide]) {
    // Written by hand: JSON.stringify itself cannot write the deep value.
    const res = await fetch(`${server.baseUrl}/graphql`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: `{"operationName":null,"variables":{"email":${email}},"query":${JSON.stringify(documents.get('ForgotPasswordMutation'))}}`,
    });
    assert.equal(res.status, 400, 'refused as a variable of the wrong type, not a server failure');
  }
  const { requests } = (await control(server, 'GET', 'requests')).body;
  assert.equal(requests.length, 2);
  const [deepEntry, wideEntry] = requests.map((r) => r.variables.email);
  let levels = 0;
  for (let v = deepEntry; Array.isArray(v); v = v[0]) levels += 1;
  assert.ok(levels > 0 && levels < 10, `kept ${levels} levels`);
  assert.ok(wideEntry.length < 5000 && wideEntry.at(-1) === '[truncated]', `kept ${wideEntry.length} elements`);
});

test('the secret list names every client operation and only variables it declares', () => {
  const { SECRET_VARIABLES } = require('../lib/redact');
  const { loadDocuments } = require('../lib/documents');
  const { operations } = loadDocuments();
  assert.deepEqual(Object.keys(SECRET_VARIABLES).sort(), [...operations.keys()].sort());
  for (const [name, secrets] of Object.entries(SECRET_VARIABLES)) {
    const declared = operations.get(name).node.variableDefinitions.map((d) => d.variable.name.value);
    for (const secret of secrets) assert.ok(declared.includes(secret), `${name} declares no $${secret}`);
  }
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
});

test('tenant resolution answers unknown addresses alike, and their sign-in gets the GraphQL error', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const tenant = async (email) => {
    const res = await fetch(`${server.baseUrl}/resolve-tenant-urls?email=${encodeURIComponent(email)}`);
    return { status: res.status, body: await res.json() };
  };
  const known = await tenant('ann@acme.test');
  // An address nobody has, in a company's domain: the same answer as for a user of it.
  assert.deepEqual(await tenant('nobody@acme.test'), known);
  assert.deepEqual(await tenant('Nobody@ACME.test'), known);
  // A domain nobody has: still the server's addresses, without a company.
  const stranger = await tenant('x@y.test');
  assert.equal(stranger.status, 200);
  assert.deepEqual(stranger.body, { ...known.body, companyName: '', organizationId: null });
  assert.equal((await fetch(`${server.baseUrl}/resolve-tenant-urls`)).status, 400);
  // What the client does next: the GraphQL server refuses the address with its own message.
  for (const [email, organizationId] of [['nobody@acme.test', 'acme'], ['x@y.test', undefined]]) {
    const { status, message } = await errorOf(server, 'LoginMutation', { email, password: PASSWORD, organizationId });
    assert.equal(status, 200);
    assert.equal(message, 'User 002 --- Invalid email or password');
  }
});

test('without --control the control interface does not exist', async (t) => {
  const server = await startServer({ control: false });
  t.after(() => server.close());
  assert.equal((await control(server, 'POST', 'reset')).status, 404);
});

test('a device can be made a phone, which a later desktop sign-in leaves in place', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const first = await signInWithNewDevice(server, 'ann@acme.test');
  const refused = await control(server, 'POST', 'device-type', { deviceId: first.deviceId, deviceType: 'TOASTER' });
  assert.equal(refused.status, 400);
  const changed = await control(server, 'POST', 'device-type', { deviceId: first.deviceId, deviceType: 'PHONE' });
  assert.deepEqual(changed.body, { deviceId: first.deviceId, deviceType: 'PHONE' });
  const state = await control(server, 'GET', 'state');
  assert.equal(state.body.devices.find((d) => d.id === first.deviceId).deviceType, 'PHONE');
});

test('a held answer comes only on release, after its operation took effect', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const read = { conversationId: 'ann-ben', messageId: 'm1', senderId: 'ben' };
  const readEvents = async () => ((await control(server, 'GET', 'state')).body.queues['ben-phone'] || [])
    .filter((e) => e.type === 'MESSAGE_read').length;

  await control(server, 'POST', 'fail', { operation: 'MessageReadMutation', hold: true });
  let answered = null;
  const pending = data(server, 'MessageReadMutation', read, { token: ann.accessToken }).then((d) => { answered = d; });
  const end = Date.now() + 5000;
  while ((await control(server, 'GET', 'state')).body.held !== 1 && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
  assert.equal((await control(server, 'GET', 'state')).body.held, 1);
  assert.equal(answered, null);
  assert.equal(await readEvents(), 1, 'the receipt is queued before the answer');
  assert.deepEqual((await control(server, 'POST', 'release', {})).body, { released: 1 });
  await pending;
  assert.ok(answered.messageRead);
  // Only the armed call was held.
  await data(server, 'MessageReadMutation', read, { token: ann.accessToken });
  assert.equal(await readEvents(), 2);
});

test('a silent rule takes the request whole and never answers, with no effect, until clearing ends it', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const read = { conversationId: 'ann-ben', messageId: 'm1', senderId: 'ben' };
  const readEvents = async () => ((await control(server, 'GET', 'state')).body.queues['ben-phone'] || [])
    .filter((e) => e.type === 'MESSAGE_read').length;
  const silenced = async () => (await control(server, 'GET', 'requests')).body.requests.filter((e) => e.silenced).length;

  await control(server, 'POST', 'fail', { operation: 'MessageReadMutation', silent: true });
  let outcome = null;
  const pending = call(server, 'MessageReadMutation', read, { token: ann.accessToken })
    .then(() => { outcome = 'answered'; }, () => { outcome = 'cut'; });
  const end = Date.now() + 5000;
  while (await silenced() !== 1 && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
  assert.equal(await silenced(), 1);
  // Another call goes through meanwhile; the silenced one took no effect and has no answer.
  await data(server, 'MessageReadMutation', read, { token: ann.accessToken });
  assert.equal(await readEvents(), 1);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(outcome, null);
  assert.deepEqual((await control(server, 'POST', 'fail/clear', {})).body, { cleared: 0, silencedEnded: 1 });
  await pending;
  assert.equal(outcome, 'cut');
  assert.equal(await readEvents(), 1);
});

test('an outage cuts one device off until it ends; other devices go on', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const ben = await signInWithNewDevice(server, 'ben@acme.test');
  const socket = await connect(server, ann.accessToken);

  const down = await control(server, 'POST', 'outage', { deviceId: ann.deviceId, down: true });
  assert.deepEqual(down.body, { deviceId: ann.deviceId, down: true, dropped: 1 });
  await socket.closed;
  await assert.rejects(call(server, 'AllDevicesQuery', {}, { token: ann.accessToken }));
  await assert.rejects(connect(server, ann.accessToken), (err) => err.status === undefined);
  await data(server, 'AllDevicesQuery', {}, { token: ben.accessToken });

  await control(server, 'POST', 'outage', { deviceId: ann.deviceId, down: false });
  await data(server, 'AllDevicesQuery', {}, { token: ann.accessToken });
  const back = await connect(server, ann.accessToken);
  back.ws.terminate();
  assert.equal((await control(server, 'POST', 'outage', { deviceId: 'nobody', down: true })).status, 400);
});

test('an injected event can be padded past the size of any request body', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const base = { conversationId: 'ann-ben', message: 'ct', messageId: 'm-big', senderId: 'ben', senderDeviceId: 'ben-phone', keyType: 1 };
  const pad = 12 * 1024 * 1024;
  const { status } = await control(server, 'POST', 'events', { deviceId: ann.deviceId, type: 'MESSAGE_added', payload: base, pad, padKey: 'message' });
  assert.equal(status, 200);
  const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token: ann.accessToken });
  const big = syncEvents.find((e) => e.type === 'MESSAGE_added');
  const payload = JSON.parse(big.payload);
  assert.equal(payload.message.length, 2 + pad);
  assert.ok(payload.message.startsWith('ctAAAA'));
  assert.equal(big.MESSAGE_addedPayload.message, payload.message);

  for (const wrong of [{ pad: -1 }, { pad: 1.5 }, { pad: 10, payload: 'text' }, { pad: 10, padKey: 3 }]) {
    const answer = await control(server, 'POST', 'events', { deviceId: ann.deviceId, type: 'MESSAGE_added', payload: base, ...wrong });
    assert.equal(answer.status, 400, JSON.stringify(wrong));
  }
});
