'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const { startServer, data, errorOf, control, seedWorld, signInWithNewDevice, PASSWORD } = require('../test-support/helpers');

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

test('a reset code stops working after five wrong guesses', async (t) => {
  const server = await startServer();
  t.after(() => server.close());
  await seedWorld(server);
  const codeOf = async (email) => (await control(server, 'GET', `reset-code?email=${encodeURIComponent(email)}`)).body.code;
  const wrong = (code) => String((Number(code) + 1) % 1000000).padStart(6, '0');
  const change = (email, code, password) => ({ email, code, password });

  // Four misses leave the code usable.
  await data(server, 'ForgotPasswordMutation', { email: 'ann@acme.test' });
  const annCode = await codeOf('ann@acme.test');
  for (let i = 0; i < 4; i++) {
    const { message } = await errorOf(server, 'ChangePasswordMutation', change('ann@acme.test', wrong(annCode), 'x'));
    assert.match(message, /^User 003 --- /);
  }
  await data(server, 'ChangePasswordMutation', change('ann@acme.test', annCode, 'ann new'));

  // The fifth miss ends the code: the right code fails afterwards.
  await data(server, 'ForgotPasswordMutation', { email: 'ben@acme.test' });
  const benCode = await codeOf('ben@acme.test');
  for (let i = 0; i < 5; i++) await errorOf(server, 'ChangePasswordMutation', change('ben@acme.test', wrong(benCode), 'x'));
  const { message } = await errorOf(server, 'ChangePasswordMutation', change('ben@acme.test', benCode, 'ben new'));
  assert.match(message, /^User 003 --- /);
  assert.equal((await control(server, 'GET', 'reset-code?email=ben%40acme.test')).status, 404);
  await data(server, 'LoginMutation', { email: 'ben@acme.test', password: PASSWORD });

  // A new code starts with a fresh allowance.
  await data(server, 'ForgotPasswordMutation', { email: 'ben@acme.test' });
  await data(server, 'ChangePasswordMutation', change('ben@acme.test', await codeOf('ben@acme.test'), 'ben new'));
  await data(server, 'LoginMutation', { email: 'ben@acme.test', password: 'ben new' });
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
