'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const WebSocket = require('ws');
const {
  startServer, call, data, errorOf, control, seedWorld, signInWithNewDevice, until, PASSWORD,
} = require('../test-support/helpers');

const decode = (jwt) => JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url').toString());

test('sign-in, device registration and tokens', async (t) => {
  const server = await startServer({ accessLifetimeSec: 600 });
  t.after(() => server.close());
  await seedWorld(server);

  await t.test('login answers a JWT pair with exp and the user data', async () => {
    const { login } = await data(server, 'LoginMutation', { email: 'ANN@acme.test', password: PASSWORD });
    assert.equal(login.accessToken.split('.').length, 3);
    const claims = decode(login.accessToken);
    assert.equal(claims.sub, 'ann');
    assert.ok(claims.exp - claims.iat === 600, 'access lifetime is the configured one');
    assert.deepEqual(login.userData, {
      id: 'ann', profilePicture: null, firstName: 'Ann', lastName: 'A', email: 'ann@acme.test',
      phone: null, phoneVerified: null, country: 'DE',
    });
  });

  await t.test('wrong password, unknown address and wrong organisation answer alike', async () => {
    for (const variables of [
      { email: 'ann@acme.test', password: 'wrong' },
      { email: 'nobody@acme.test', password: PASSWORD },
      { email: 'ann@acme.test', password: PASSWORD, organizationId: 'other' },
    ]) {
      const { status, message } = await errorOf(server, 'LoginMutation', variables);
      assert.equal(status, 200);
      assert.equal(message, 'User 002 --- Invalid email or password');
    }
    const ok = await data(server, 'LoginMutation', { email: 'ann@acme.test', password: PASSWORD, organizationId: 'acme' });
    assert.equal(ok.login.userData.id, 'ann');
  });

  await t.test('restore needs a device of that user', async () => {
    const mine = await data(server, 'RestoreDeviceLoginMutation',
      { deviceId: 'ann-phone', password: PASSWORD, email: 'ann@acme.test' });
    assert.equal(decode(mine.restoreDeviceLogin.accessToken).did, 'ann-phone');
    for (const deviceId of ['ben-phone', 'no-such-device']) {
      const { message } = await errorOf(server, 'RestoreDeviceLoginMutation',
        { deviceId, password: PASSWORD, email: 'ann@acme.test' });
      assert.equal(message, 'DEVICE 001 --- Could not find that device.');
    }
  });

  await t.test('the sign-in flow: list, delete desktop devices, add a device', async () => {
    const first = await signInWithNewDevice(server, 'cat@acme.test');
    const { login } = await data(server, 'LoginMutation', { email: 'cat@acme.test', password: PASSWORD });
    const token = login.accessToken;
    const listed = await data(server, 'AllDevicesQuery', {}, { token });
    assert.deepEqual(listed.allDevices.map((d) => d.id), [first.deviceId]);
    assert.equal(listed.allDevices[0].deviceType, 'DESKTOP');
    const del = await data(server, 'DeleteDeviceMutation', { deviceId: first.deviceId }, { token });
    assert.deepEqual(del.deleteDevice, { operation: 'deleteDevice', success: true });
    // The deleted device's tokens stop working, but for fetching that it was disconnected.
    const { message, reason } = await errorOf(server, 'AllDevicesQuery', {}, { token: first.accessToken });
    assert.match(message, /^AUTH 001 --- /);
    assert.equal(reason, '#logout');
    const { syncEvents } = await data(server, 'SyncEventsQuery', {}, { token: first.accessToken });
    assert.deepEqual(syncEvents.map((e) => e.type), ['USER_disconnectedByOtherDevice']);
    const second = await signInWithNewDevice(server, 'cat@acme.test');
    assert.equal(decode(second.accessToken).did, second.deviceId);
    assert.equal(second.device.identityKey, 'cat@acme.test-identity');
  });

  await t.test('a user cannot delete another user\'s device', async () => {
    const { login } = await data(server, 'LoginMutation', { email: 'ann@acme.test', password: PASSWORD });
    const { message } = await errorOf(server, 'DeleteDeviceMutation', { deviceId: 'ben-phone' }, { token: login.accessToken });
    assert.equal(message, 'DEVICE 001 --- Could not find that device.');
    const state = await control(server, 'GET', 'state');
    assert.ok(state.body.devices.some((d) => d.id === 'ben-phone'));
  });

  await t.test('refresh exchanges a pair once; mismatched or reused tokens fail with #logout', async () => {
    const ann = await signInWithNewDevice(server, 'ann@acme.test');
    const fresh = await data(server, 'RefreshTokensMutation', { refreshToken: ann.refreshToken, accessToken: ann.accessToken });
    assert.equal(decode(fresh.refreshTokens.accessToken).did, ann.deviceId);
    const reused = await errorOf(server, 'RefreshTokensMutation', { refreshToken: ann.refreshToken, accessToken: ann.accessToken });
    assert.equal(reused.reason, '#logout');
    const ben = await signInWithNewDevice(server, 'ben@acme.test');
    const mixed = await errorOf(server, 'RefreshTokensMutation',
      { refreshToken: fresh.refreshTokens.refreshToken, accessToken: ben.accessToken });
    assert.equal(mixed.reason, '#logout');
    const forged = await errorOf(server, 'RefreshTokensMutation',
      { refreshToken: `${fresh.refreshTokens.refreshToken.slice(0, -2)}xx`, accessToken: fresh.refreshTokens.accessToken });
    assert.equal(forged.reason, '#logout');
  });

  await t.test('expired, forged and missing bearer tokens are refused', async () => {
    const expired = await control(server, 'POST', 'tokens', { userId: 'ann', deviceId: 'ann-phone', accessLifetimeSec: -5 });
    const e1 = await errorOf(server, 'AllDevicesQuery', {}, { token: expired.body.accessToken });
    assert.equal(e1.message, 'AUTH 002 --- Access token expired');
    // An expired access token with a valid refresh token still refreshes.
    const refreshed = await data(server, 'RefreshTokensMutation',
      { refreshToken: expired.body.refreshToken, accessToken: expired.body.accessToken });
    assert.ok(refreshed.refreshTokens.accessToken);

    const good = await control(server, 'POST', 'tokens', { userId: 'ann', deviceId: 'ann-phone' });
    const [h, p] = good.body.accessToken.split('.');
    const tampered = `${h}.${Buffer.from(JSON.stringify({ ...decode(good.body.accessToken), sub: 'ben' })).toString('base64url')}.${good.body.accessToken.split('.')[2]}`;
    for (const token of [tampered, `${h}.${p}`, 'not-a-token']) {
      const e = await errorOf(server, 'AllDevicesQuery', {}, { token });
      assert.equal(e.message, 'AUTH 001 --- Not authenticated');
      assert.equal(e.reason, '#logout');
    }
    const none = await errorOf(server, 'ConversationsQuery', { skip: 0, limit: 10 });
    assert.equal(none.message, 'AUTH 001 --- Not authenticated');
  });

  await t.test('a signature is taken only in its one exact form', async () => {
    const good = await control(server, 'POST', 'tokens', { userId: 'ann', deviceId: 'ann-phone' });
    const spareBits = (sig) => {
      // 32 bytes take 43 characters; the last one carries two bits that decode to nothing.
      const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
      return sig.slice(0, -1) + alphabet[alphabet.indexOf(sig.at(-1)) ^ 1];
    };
    const variants = {
      padded: (sig) => `${sig}==`,
      'stray character': (sig) => `${sig.slice(0, 10)}!${sig.slice(10)}`,
      'spare bits': spareBits,
      'standard alphabet': (sig) => Buffer.from(sig, 'base64url').toString('base64'),
    };
    const withSignature = (token, change) => {
      const [h, p, sig] = token.split('.');
      return `${h}.${p}.${change(sig)}`;
    };
    for (const [name, change] of Object.entries(variants)) {
      const access = withSignature(good.body.accessToken, change);
      if (access === good.body.accessToken) continue; // a signature without "-" or "_" reads alike in both alphabets
      assert.deepEqual(Buffer.from(access.split('.')[2], 'base64url'), Buffer.from(good.body.accessToken.split('.')[2], 'base64url'), name);
      const e = await errorOf(server, 'AllDevicesQuery', {}, { token: access });
      assert.equal(e.message, 'AUTH 001 --- Not authenticated', name);
      const refresh = await errorOf(server, 'RefreshTokensMutation',
        { refreshToken: withSignature(good.body.refreshToken, change), accessToken: good.body.accessToken });
      assert.equal(refresh.reason, '#logout', name);
    }
    await data(server, 'AllDevicesQuery', {}, { token: good.body.accessToken });
  });

  await t.test('a sign-in token without device cannot read a device queue', async () => {
    const { login } = await data(server, 'LoginMutation', { email: 'ann@acme.test', password: PASSWORD });
    const { message } = await errorOf(server, 'SyncEventsQuery', {}, { token: login.accessToken });
    assert.equal(message, 'AUTH 003 --- This operation needs a device token');
  });

  await t.test('password reset with the code sent to the user', async () => {
    const asked = await data(server, 'ForgotPasswordMutation', { email: 'ben@acme.test' });
    assert.equal(asked.forgotPassword.success, true);
    const unknown = await data(server, 'ForgotPasswordMutation', { email: 'nobody@acme.test' });
    assert.deepEqual(unknown, asked, 'unknown addresses get the same answer');
    const { body } = await control(server, 'GET', 'reset-code?email=ben%40acme.test');
    const bad = await errorOf(server, 'ChangePasswordMutation',
      { email: 'ben@acme.test', code: body.code === '000000' ? '111111' : '000000', password: 'new secret' });
    assert.match(bad.message, /^User 003 --- /);
    await data(server, 'ChangePasswordMutation', { email: 'ben@acme.test', code: body.code, password: 'new secret' });
    await errorOf(server, 'LoginMutation', { email: 'ben@acme.test', password: PASSWORD });
    await data(server, 'LoginMutation', { email: 'ben@acme.test', password: 'new secret' });
    const again = await errorOf(server, 'ChangePasswordMutation', { email: 'ben@acme.test', code: body.code, password: 'x' });
    assert.match(again.message, /^User 003 --- /, 'a code works once');
  });
});

// A server whose clock the test moves on.
async function clockedServer(t, options = {}) {
  let offsetMs = 0;
  const server = await startServer({ now: () => Date.now() + offsetMs, ...options });
  t.after(() => server.close());
  await seedWorld(server);
  return { server, later: (ms) => { offsetMs += ms; } };
}

const HOUR_MS = 60 * 60 * 1000;
const codeOf = async (server, email) => (await control(server, 'GET', `reset-code?email=${encodeURIComponent(email)}`)).body.code;
const wrongCode = (code) => String((Number(code) + 1) % 1000000).padStart(6, '0');
const change = (email, code, password) => ({ email, code, password });

test('reset codes: five wrong codes an hour per address, counted across codes', async (t) => {
  const { server, later } = await clockedServer(t);

  // Four misses leave the code usable; the right code then clears them.
  await data(server, 'ForgotPasswordMutation', { email: 'ann@acme.test' });
  const annCode = await codeOf(server, 'ann@acme.test');
  for (let i = 0; i < 4; i++) {
    const { message } = await errorOf(server, 'ChangePasswordMutation', change('ann@acme.test', wrongCode(annCode), 'x'));
    assert.match(message, /^User 003 --- /);
  }
  await data(server, 'ChangePasswordMutation', change('ann@acme.test', annCode, 'ann new'));

  // A new code brings no new guesses: three misses on one code and two on the next end it,
  // and no code is taken, not even the right one, until the misses are an hour old.
  await data(server, 'ForgotPasswordMutation', { email: 'ben@acme.test' });
  for (let i = 0; i < 3; i++) {
    await errorOf(server, 'ChangePasswordMutation', change('ben@acme.test', wrongCode(await codeOf(server, 'ben@acme.test')), 'x'));
  }
  await data(server, 'ForgotPasswordMutation', { email: 'ben@acme.test' });
  const benCode = await codeOf(server, 'ben@acme.test');
  for (let i = 0; i < 2; i++) await errorOf(server, 'ChangePasswordMutation', change('ben@acme.test', wrongCode(benCode), 'x'));
  assert.equal((await control(server, 'GET', 'reset-code?email=ben%40acme.test')).status, 404, 'the fifth miss ends the code');
  await data(server, 'ForgotPasswordMutation', { email: 'ben@acme.test' });
  const refused = await errorOf(server, 'ChangePasswordMutation', change('ben@acme.test', await codeOf(server, 'ben@acme.test'), 'ben new'));
  assert.equal(refused.status, 200);
  assert.equal(refused.message, 'User 005 --- Too many attempts. Please try again later.');
  await data(server, 'LoginMutation', { email: 'ben@acme.test', password: PASSWORD });

  // An address without an account answers alike.
  for (let i = 0; i < 5; i++) {
    assert.match((await errorOf(server, 'ChangePasswordMutation', change('nobody@acme.test', '123456', 'x'))).message, /^User 003 --- /);
  }
  assert.match((await errorOf(server, 'ChangePasswordMutation', change('nobody@acme.test', '123456', 'x'))).message, /^User 005 --- /);

  // An hour on, the address may try again.
  later(HOUR_MS + 1000);
  await data(server, 'ForgotPasswordMutation', { email: 'ben@acme.test' });
  await data(server, 'ChangePasswordMutation', change('ben@acme.test', await codeOf(server, 'ben@acme.test'), 'ben new'));
  await data(server, 'LoginMutation', { email: 'ben@acme.test', password: 'ben new' });
});

test('reset codes: five new codes an hour per address, known or not', async (t) => {
  const { server, later } = await clockedServer(t);
  for (const email of ['ann@acme.test', 'nobody@acme.test']) {
    for (let i = 0; i < 5; i++) await data(server, 'ForgotPasswordMutation', { email });
    const { status, message } = await errorOf(server, 'ForgotPasswordMutation', { email: email.toUpperCase() });
    assert.equal(status, 200);
    assert.equal(message, 'User 005 --- Too many attempts. Please try again later.', email);
  }
  // The last code made still works; other addresses are not affected.
  await data(server, 'ChangePasswordMutation', change('ann@acme.test', await codeOf(server, 'ann@acme.test'), 'ann new'));
  await data(server, 'ForgotPasswordMutation', { email: 'ben@acme.test' });
  later(HOUR_MS + 1000);
  await data(server, 'ForgotPasswordMutation', { email: 'ann@acme.test' });
});

test('reset codes: a code cannot be tried in the request that asks for it', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  // The code the server will make, known in advance, as an attacker would need to guess it.
  t.mock.method(crypto, 'randomInt', () => 123456);
  const query = `mutation Both($email: String!) {
    ask: forgotPassword(SendVerificationCodeInput: {email: $email}) { success }
    guess: changePassword(ChangePasswordInput: {email: $email, code: "123456", password: "taken over"}) { success }
  }`;
  const res = await fetch(`${server.baseUrl}/graphql`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ query, variables: { email: 'ann@acme.test' } }),
  });
  const body = await res.json();
  assert.equal(body.data, null);
  assert.match(body.errors[0].extensions.message, /^User 003 --- /);
  await errorOf(server, 'LoginMutation', { email: 'ann@acme.test', password: 'taken over' });
  // The code itself stays good for a request of its own.
  await data(server, 'ChangePasswordMutation', change('ann@acme.test', '123456', 'ann new'));
  await data(server, 'LoginMutation', { email: 'ann@acme.test', password: 'ann new' });
});

test('sign-in: failed attempts are limited per address and per client address', async (t) => {
  const { server, later } = await clockedServer(t);
  const attempt = (email, password) => call(server, 'LoginMutation', { email, password });
  const messageOf = (answer) => answer.body.errors?.[0].extensions.message ?? 'signed in';
  const TOO_MANY = 'User 005 --- Too many attempts. Please try again later.';

  // Ten failures lock the address, the right password included; unknown addresses alike.
  for (const email of ['ann@acme.test', 'nobody@acme.test']) {
    for (let i = 0; i < 10; i++) assert.equal(messageOf(await attempt(email, 'wrong')), 'User 002 --- Invalid email or password');
    assert.equal(messageOf(await attempt(email, PASSWORD)), TOO_MANY, email);
  }
  const restore = await errorOf(server, 'RestoreDeviceLoginMutation', { deviceId: 'ann-phone', password: PASSWORD, email: 'ann@acme.test' });
  assert.equal(restore.message, TOO_MANY);
  await data(server, 'LoginMutation', { email: 'ben@acme.test', password: PASSWORD });
  later(15 * 60 * 1000 + 1000);
  await data(server, 'LoginMutation', { email: 'ann@acme.test', password: PASSWORD });

  // Attempts sent together count before their passwords are checked: no more than the limit fail
  // as wrong passwords.
  const burst = await Promise.all(Array.from({ length: 25 }, () => attempt('cat@acme.test', 'wrong')));
  const answers = burst.map(messageOf);
  assert.equal(answers.filter((m) => m === 'User 002 --- Invalid email or password').length, 10);
  assert.equal(answers.filter((m) => m === TOO_MANY).length, 15);

  // Per client address: a configurable limit over all addresses; successes do not count.
  await control(server, 'POST', 'reset');
  await seedWorld(server);
  const { body } = await control(server, 'POST', 'config', { limits: { loginFailuresPerClient: 3 } });
  assert.equal(body.limits.loginFailuresPerClient, 3);
  for (let i = 0; i < 5; i++) await data(server, 'LoginMutation', { email: 'ann@acme.test', password: PASSWORD });
  for (const email of ['ann@acme.test', 'ben@acme.test', 'x@acme.test']) await attempt(email, 'wrong');
  assert.equal(messageOf(await attempt('cat@acme.test', PASSWORD)), TOO_MANY);
  assert.equal((await control(server, 'POST', 'config', { limits: { loginFailuresPerClient: 0 } })).status, 400);
});

test('sign-in: an unknown address costs the same hashing as a known one, off the event loop', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  await control(server, 'POST', 'seed', { users: [{ id: 'lister', email: 'lister@acme.test', companyId: 'acme' }] });
  const scrypt = t.mock.method(crypto, 'scrypt');
  const scryptSync = t.mock.method(crypto, 'scryptSync');
  const hashingFor = async (email) => {
    scrypt.mock.resetCalls();
    scryptSync.mock.resetCalls();
    await errorOf(server, 'LoginMutation', { email, password: 'wrong' });
    return { async: scrypt.mock.callCount(), sync: scryptSync.mock.callCount() };
  };
  const known = await hashingFor('ann@acme.test');
  assert.deepEqual(known, { async: 1, sync: 0 });
  assert.deepEqual(await hashingFor('nobody@acme.test'), known, 'an unknown address');
  assert.deepEqual(await hashingFor('lister@acme.test'), known, 'a user without a password');
});

test('sign-in: password checks under way do not hold up other requests', { timeout: 60000 }, async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const received = [];
  server.http.on('request', () => received.push(Date.now()));
  const LOGINS = 40;
  const logins = Array.from({ length: LOGINS }, (_, i) => call(server, 'LoginMutation', { email: `nobody${i}@acme.test`, password: 'wrong' }));
  await until(() => received.length >= LOGINS, 30000);
  await data(server, 'VersionsQuery');
  await Promise.all(logins);
  const answered = (await control(server, 'GET', 'requests')).body.requests.filter((r) => r.kind === 'graphql')
    .map((r) => r.operationName);
  const loginsAfter = answered.length - 1 - answered.indexOf('VersionsQuery');
  assert.ok(loginsAfter >= LOGINS / 2, `the query was answered before ${loginsAfter} of ${LOGINS} sign-ins`);
});

test('a password change ends every session of that user, and only of that user', { timeout: 20000 }, async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const ann = await signInWithNewDevice(server, 'ann@acme.test');
  const annLogin = (await data(server, 'LoginMutation', { email: 'ann@acme.test', password: PASSWORD })).login;
  const ben = await signInWithNewDevice(server, 'ben@acme.test');
  const realtime = (token) => new WebSocket(`${server.baseUrl.replace('http', 'ws')}/realtime`,
    { headers: { authorization: `Bearer ${token}` } });
  const socket = realtime(ann.accessToken);
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  const closed = new Promise((resolve) => socket.once('close', (code) => resolve(code)));

  await data(server, 'ForgotPasswordMutation', { email: 'ann@acme.test' });
  const { code } = (await control(server, 'GET', 'reset-code?email=ann%40acme.test')).body;
  await data(server, 'ChangePasswordMutation', { email: 'ann@acme.test', code, password: 'ann new' });

  assert.equal(await closed, 4001, 'the open realtime connection is closed');
  for (const token of [ann.accessToken, annLogin.accessToken]) {
    const e = await errorOf(server, 'AllDevicesQuery', {}, { token });
    assert.equal(e.message, 'AUTH 001 --- Not authenticated');
    assert.equal(e.reason, '#logout');
  }
  for (const pair of [ann, annLogin]) {
    const e = await errorOf(server, 'RefreshTokensMutation', { refreshToken: pair.refreshToken, accessToken: pair.accessToken });
    assert.equal(e.reason, '#logout');
  }
  const refused = realtime(ann.accessToken);
  const status = await new Promise((resolve) => refused.once('unexpected-response', (_req, res) => resolve(res.statusCode)));
  assert.equal(status, 401);
  refused.on('error', () => {}); // ends with "closed before the connection was established"
  refused.terminate();

  // Another user's session goes on; the new password gives working tokens.
  await data(server, 'AllDevicesQuery', {}, { token: ben.accessToken });
  await data(server, 'RefreshTokensMutation', { refreshToken: ben.refreshToken, accessToken: ben.accessToken });
  const again = await data(server, 'RestoreDeviceLoginMutation',
    { deviceId: ann.deviceId, password: 'ann new', email: 'ann@acme.test' });
  await data(server, 'SyncEventsQuery', {}, { token: again.restoreDeviceLogin.accessToken });
  await data(server, 'RefreshTokensMutation', again.restoreDeviceLogin);
});

test('requests that do not fit the schema are refused with 400', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  const post = (body, contentType = 'application/json') => fetch(`${server.baseUrl}/graphql`, {
    method: 'POST', headers: { 'Content-Type': contentType }, body,
  });
  const cases = [
    ['unknown field', JSON.stringify({ query: '{ versions { nope } }' }), 400],
    ['missing required variable', JSON.stringify({ query: 'mutation M($e: String!) { forgotPassword(SendVerificationCodeInput: {email: $e}) { success } }', variables: {} }), 400],
    ['variable of the wrong type', JSON.stringify({ query: 'query Q($s: Int!, $l: Int!) { conversations(PaginationInput: {skip: $s, limit: $l}) { id } }', variables: { s: 'x', l: 1 } }), 400],
    ['not JSON', '{', 400],
    ['no query', JSON.stringify({ variables: {} }), 400],
  ];
  for (const [name, body, status] of cases) {
    const res = await post(body);
    assert.equal(res.status, status, name);
    const json = await res.json();
    assert.ok(json.errors[0].extensions.message, name);
  }
  assert.equal((await post('{}', 'text/plain')).status, 415);
  assert.equal((await fetch(`${server.baseUrl}/graphql`)).status, 405);
  const versions = await data(server, 'VersionsQuery');
  assert.deepEqual(versions.versions, { latestAvailableDesktop: '1.0.0', latestSupportedDesktop: '1.0.0' });
});
