'use strict';
// Control interface for tests (only with --control): seed data, inject sync
// events, arm failures of the next calls of an operation, read the request
// log (secrets removed), mint tokens, reset.
const CONTROL_PREFIX = '/__control/';

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

class ControlError extends Error {}

function need(condition, text) {
  if (!condition) throw new ControlError(text);
}

function userOut(user) {
  const { passwordHash, ...rest } = user;
  return rest;
}

function deviceOut(device) {
  return { ...device, preKeyCount: device.preKeys.length };
}

function enumValue(server, typeName, value, what) {
  need(value === undefined || value === null || !!server.schema.getType(typeName).getValue(value),
    `${what} must be a ${typeName} value`);
}

function seed(server, body) {
  const { store } = server;
  for (const u of body.users || []) enumValue(server, 'Countries', u.country, 'country');
  for (const d of body.devices || []) {
    enumValue(server, 'DeviceTypes', d.deviceType, 'deviceType');
    enumValue(server, 'MobileType', d.mobileType, 'mobileType');
  }
  const out = { companies: [], users: [], devices: [], conversations: [] };
  for (const c of body.companies || []) out.companies.push(store.addCompany(c));
  for (const u of body.users || []) {
    let companyId = u.companyId;
    if (companyId === undefined) {
      need(store.companies.size === 1, 'user needs a companyId when there is not exactly one company');
      companyId = [...store.companies.keys()][0];
    }
    out.users.push(userOut(store.addUser({ ...u, companyId })));
  }
  for (const d of body.devices || []) {
    need(store.users.has(d.userId), `unknown user ${d.userId}`);
    need(typeof d.identityKey === 'string' && d.identityKey, 'device needs an identityKey');
    out.devices.push(deviceOut(store.addDevice({
      deviceName: 'Seeded device', deviceType: 'PHONE', ...d, preKeys: d.preKeys || [],
    })));
  }
  for (const c of body.conversations || []) {
    need(['COUPLED', 'GROUP'].includes(c.conversationType), 'conversationType must be COUPLED or GROUP');
    need(Array.isArray(c.participants) && c.participants.length > 0, 'conversation needs participants');
    for (const id of c.participants) need(store.users.has(id), `unknown user ${id}`);
    const admins = new Set(c.admins || []);
    out.conversations.push(store.addConversation({
      id: c.id, name: c.name ?? null, image: c.image ?? null, conversationType: c.conversationType,
      members: c.participants.map((userId) => ({ userId, isAdmin: admins.has(userId) })),
    }));
  }
  return out;
}

// Seeding only adds entries, so a failed seed is undone by restoring the maps.
function atomically(store, work) {
  const names = ['companies', 'users', 'devices', 'conversations', 'queues'];
  const saved = names.map((n) => new Map(store[n]));
  try {
    return work();
  } catch (err) {
    names.forEach((n, i) => { store[n] = saved[i]; });
    throw err;
  }
}

// The longest padding an injected event may get.
const MAX_PAD = 256 * 1024 * 1024;

function injectEvent(server, body) {
  const { store } = server;
  need(typeof body.type === 'string' && server.schema.getType('SyncEventType').getValue(body.type),
    'type must be a sync event type');
  let deviceIds;
  if (body.deviceId) {
    need(store.devices.has(body.deviceId), `unknown device ${body.deviceId}`);
    deviceIds = [body.deviceId];
  } else {
    need(store.users.has(body.userId), 'give a deviceId or a known userId');
    deviceIds = store.devicesOf(body.userId).map((d) => d.id);
  }
  need(body.origin === undefined || typeof body.origin === 'string', 'origin must be a device id');
  let { payload } = body;
  if (body.pad !== undefined) {
    // An event larger than any request body may be: the server makes the text itself.
    need(Number.isInteger(body.pad) && body.pad >= 0 && body.pad <= MAX_PAD, `pad must be a length of 0 to ${MAX_PAD}`);
    need(payload !== null && typeof payload === 'object' && !Array.isArray(payload), 'pad needs a payload object');
    const key = body.padKey ?? 'padding';
    need(typeof key === 'string', 'padKey must be a text');
    payload = { ...payload, [key]: (typeof payload[key] === 'string' ? payload[key] : '') + 'A'.repeat(body.pad) };
  }
  return { events: deviceIds.map((id) => store.queueEvent(id, body.type, payload, { origin: body.origin })) };
}

// { deviceId, eventId, payload }: the queued event's payload text becomes `payload` (a server
// that lies about an event, for the client's checks of what it is told).
function rewriteEvent(server, body) {
  const queue = server.store.queues.get(body.deviceId);
  need(queue, 'give a deviceId with a queue');
  const event = queue.find((e) => e.id === body.eventId);
  need(event, 'give the id of an event queued for that device');
  need(typeof body.payload === 'string', 'payload must be the JSON text of the new payload');
  event.payload = body.payload;
  return { event };
}

// { deviceId, senderId?, conversationId?, count? }: the next `count` (1) messages the device sends
// are announced to their receivers with these claims in place of the true sender and conversation
// (a server that lies about who wrote where; the ciphertext stays the device's own).
function forgeClaims(server, body) {
  need(typeof body.deviceId === 'string' && server.store.devices.has(body.deviceId), 'give the id of a device');
  need(body.senderId !== undefined || body.conversationId !== undefined, 'give a senderId or a conversationId to claim');
  for (const key of ['senderId', 'conversationId']) {
    need(body[key] === undefined || (typeof body[key] === 'string' && body[key]), `${key} must be text`);
  }
  const count = body.count ?? 1;
  need(Number.isInteger(count) && count > 0, 'count must be a positive integer');
  const forged = { senderId: body.senderId, conversationId: body.conversationId, remaining: count };
  server.store.forgedClaims.set(body.deviceId, forged);
  return { forged: { deviceId: body.deviceId, ...forged } };
}

// { operation, count, variables?, deviceId?, error: {message, reason} | errors: [...] | data | drop | status [, location, body] [, delayMs]
//   [, dribbleMs [, dribbleAfter] [, dribbleBytes] [, stallAfterMs, stallMs] [, resetAfterMs]] }
// The request is still parsed and validated against the schema before a rule applies. With
// `variables`, only requests whose variables hold those values count (one page of a list); with
// `deviceId`, only requests signed in as that device (its own link).
function armFailure(server, body) {
  need(typeof body.operation === 'string' && body.operation, 'operation must name an operation or be "*"');
  const count = body.count ?? 1;
  need(Number.isInteger(count) && count > 0, 'count must be a positive integer');
  const rule = { operation: body.operation, remaining: count };
  if (body.variables !== undefined) {
    need(body.variables && typeof body.variables === 'object' && !Array.isArray(body.variables),
      'variables must be an object of values');
    rule.variables = body.variables;
  }
  if (body.deviceId !== undefined) {
    need(typeof body.deviceId === 'string' && body.deviceId, 'deviceId must name a device');
    rule.deviceId = body.deviceId;
  }
  if (body.delayMs !== undefined) {
    need(Number.isInteger(body.delayMs) && body.delayMs >= 0, 'delayMs must be a non-negative integer');
    rule.delayMs = body.delayMs;
  }
  if (body.dribbleMs !== undefined) {
    need(Number.isInteger(body.dribbleMs) && body.dribbleMs > 0, 'dribbleMs must be a positive integer');
    need(body.dribbleAfter === undefined || (typeof body.dribbleAfter === 'string' && body.dribbleAfter), 'dribbleAfter must be text');
    need(body.dribbleBytes === undefined || (Number.isInteger(body.dribbleBytes) && body.dribbleBytes > 0),
      'dribbleBytes must be a positive integer');
    rule.dribbleMs = body.dribbleMs;
    if (body.dribbleAfter !== undefined) rule.dribbleAfter = body.dribbleAfter;
    if (body.dribbleBytes !== undefined) rule.dribbleBytes = body.dribbleBytes;
    need((body.stallAfterMs === undefined) === (body.stallMs === undefined), 'give stallAfterMs and stallMs together');
    if (body.stallMs !== undefined) {
      need(Number.isInteger(body.stallAfterMs) && body.stallAfterMs >= 0 && Number.isInteger(body.stallMs) && body.stallMs > 0,
        'stallAfterMs must be a non-negative integer and stallMs a positive one');
      rule.stallAfterMs = body.stallAfterMs;
      rule.stallMs = body.stallMs;
    }
    if (body.resetAfterMs !== undefined) {
      need(Number.isInteger(body.resetAfterMs) && body.resetAfterMs >= 0, 'resetAfterMs must be a non-negative integer');
      rule.resetAfterMs = body.resetAfterMs;
    }
  } else {
    need(body.stallMs === undefined && body.stallAfterMs === undefined && body.resetAfterMs === undefined,
      'stallAfterMs, stallMs and resetAfterMs go with dribbleMs');
  }
  if (body.hold) {
    rule.hold = true;
  } else if (body.silent) {
    rule.silent = true;
  } else if (body.drop) {
    rule.drop = true;
  } else if (body.status !== undefined) {
    need(Number.isInteger(body.status) && body.status >= 100 && body.status < 600, 'status must be an HTTP status');
    rule.status = body.status;
    rule.location = body.location;
    rule.body = body.body;
  } else if (body.data !== undefined) {
    need(body.data && typeof body.data === 'object' && !Array.isArray(body.data), 'data must be an object');
    rule.status = 200;
    rule.body = { data: body.data };
  } else if (Array.isArray(body.errors)) {
    rule.errors = body.errors;
  } else if (body.error) {
    need(typeof body.error.message === 'string', 'error.message must be text');
    const extensions = { message: body.error.message };
    if (body.error.reason !== undefined) extensions.reason = body.error.reason;
    rule.errors = [{ message: body.error.message, extensions }];
  } else {
    need(rule.delayMs !== undefined || rule.dribbleMs !== undefined, 'give error, errors, data, drop, hold, silent, status, delayMs or dribbleMs');
  }
  server.failRules.push(rule);
  return { armed: { ...rule } };
}

// Forgets every armed rule (a server that was failing some operations answers them again); answers
// how many there were.
function clearFailures(server) {
  const cleared = server.failRules.length;
  server.failRules = [];
  return { cleared, silencedEnded: server.silence.end() };
}

// { deviceId, deviceType }: the device counts as that kind from now on (a phone beside the
// one desktop device a user may have).
function setDeviceType(server, body) {
  const device = server.store.devices.get(body.deviceId);
  need(device, 'give a known deviceId');
  need(!!server.schema.getType('DeviceTypes').getValue(body.deviceType), 'deviceType must be a DeviceTypes value');
  device.deviceType = body.deviceType;
  return { deviceId: device.id, deviceType: device.deviceType };
}

function dropSockets(server, body) {
  need(typeof body.deviceId === 'string' && server.store.devices.has(body.deviceId), 'give a known deviceId');
  if (body.code !== undefined) {
    need(body.code === 1000 || (Number.isInteger(body.code) && body.code >= 3000 && body.code <= 4999),
      'code must be 1000 or 3000-4999');
  }
  need(body.reason === undefined || typeof body.reason === 'string', 'reason must be text');
  return { dropped: server.realtime.drop(body.deviceId, { code: body.code, reason: body.reason }) };
}

// { deviceId, down }: while down, the device's requests lose their connection unanswered and its
// socket handshakes are cut off; going down ends its open sockets abruptly. As a link to the
// server that goes and comes back, for that device alone.
function setOutage(server, body) {
  need(typeof body.deviceId === 'string' && server.store.devices.has(body.deviceId), 'give a known deviceId');
  need(typeof body.down === 'boolean', 'down must be true or false');
  if (!body.down) {
    server.realtime.cutOff.delete(body.deviceId);
    return { deviceId: body.deviceId, down: false };
  }
  server.realtime.cutOff.add(body.deviceId);
  return { deviceId: body.deviceId, down: true, dropped: server.realtime.drop(body.deviceId) };
}

// The longest padding a frame sent through the control interface may get.
const MAX_FRAME_PAD = 512 * 1024 * 1024;

// { deviceId, text, pad? }: one text frame, `text` followed by `pad` characters "A" (a frame larger
// than any request body may be).
function sendFrame(server, body) {
  need(typeof body.deviceId === 'string' && server.store.devices.has(body.deviceId), 'give a known deviceId');
  need(typeof body.text === 'string', 'text must be text');
  need(body.pad === undefined || (Number.isInteger(body.pad) && body.pad >= 0 && body.pad <= MAX_FRAME_PAD),
    `pad must be a length of 0 to ${MAX_FRAME_PAD}`);
  const frame = body.pad ? Buffer.concat([Buffer.from(body.text), Buffer.alloc(body.pad, 'A')]) : body.text;
  return { sent: server.realtime.sendRaw(body.deviceId, frame) };
}

// { count?, status?, hold? }: the next `count` handshakes are refused, or with `hold` every one
// until sockets/accept (a link that stays down until the test lets it come back).
function refuseSockets(server, body) {
  need(body.hold === undefined || typeof body.hold === 'boolean', 'hold must be true or false');
  need(!(body.hold && body.count !== undefined), 'give count or hold, not both');
  const count = body.count ?? 1;
  need(Number.isInteger(count) && count > 0, 'count must be a positive integer');
  const status = body.status ?? 503;
  need(Number.isInteger(status) && status >= 400 && status < 600, 'status must be an HTTP error status');
  server.realtime.refuseNext(body.hold ? Infinity : count, status);
  return { refusing: body.hold ? 'held' : count, status };
}

function mintTokens(server, body) {
  const { store, tokens } = server;
  need(store.users.has(body.userId), `unknown user ${body.userId}`);
  if (body.deviceId) need(store.devices.get(body.deviceId)?.userId === body.userId, 'device is not the user\'s');
  const pair = tokens.issuePair(body.userId, body.deviceId, {
    version: store.users.get(body.userId).tokenVersion, accessLifetimeSec: body.accessLifetimeSec, refreshLifetimeSec: body.refreshLifetimeSec,
  });
  const { claims } = tokens.verify(pair.refreshToken, 'refresh');
  store.refreshTokens.set(claims.jti, { userId: body.userId, deviceId: body.deviceId || null });
  return pair;
}

// { userId, deviceId?, refresh? }: the user's (device's) tokens issued so far count as expired.
function expireTokens(server, body) {
  need(server.store.users.has(body.userId), `unknown user ${body.userId}`);
  return server.tokens.expire({ userId: body.userId, deviceId: body.deviceId ?? null, refresh: !!body.refresh });
}

function configure(server, body) {
  if (body.limits !== undefined) {
    need(body.limits && typeof body.limits === 'object' && !Array.isArray(body.limits), 'limits must be an object');
    server.throttle.configure(body.limits);
  }
  if (body.accessLifetimeSec !== undefined) server.tokens.accessLifetimeSec = body.accessLifetimeSec;
  if (body.refreshLifetimeSec !== undefined) server.tokens.refreshLifetimeSec = body.refreshLifetimeSec;
  if (body.versions) Object.assign(server.store.versions, body.versions);
  return {
    accessLifetimeSec: server.tokens.accessLifetimeSec, refreshLifetimeSec: server.tokens.refreshLifetimeSec,
    versions: server.store.versions, limits: { ...server.throttle.limits },
  };
}

// { places?: {answer, status?, delayMs?}, reset? }: how the place search answers from now on;
// `reset` forgets the User-Agents and searches seen.
function configureOutside(server, body) {
  try {
    return server.outside.configure(body);
  } catch (err) {
    throw new ControlError(err.message);
  }
}

// { getDelayMs?, resetCounters? }: each blob GET waits that long before answering (so that
// concurrent downloads overlap); the GET counters start again from zero.
function configureBlobs(server, body) {
  if (body.getDelayMs !== undefined) {
    need(Number.isInteger(body.getDelayMs) && body.getDelayMs >= 0, 'getDelayMs must be a non-negative integer');
    server.blobs.getDelayMs = body.getDelayMs;
  }
  if (body.resetCounters) {
    server.blobs.maxConcurrentGets = server.blobs.activeGets;
    server.blobs.getCount = 0;
    server.blobs.putCount = 0;
  }
  return server.blobs.stats();
}

function state(server) {
  const { store } = server;
  return {
    companies: [...store.companies.values()],
    users: [...store.users.values()].map(userOut),
    devices: [...store.devices.values()].map((d) => ({ ...deviceOut(d), connected: server.realtime.connectedCount(d.id) })),
    conversations: [...store.conversations.values()],
    queues: Object.fromEntries(store.queues),
    // Answers a `hold` rule keeps back.
    held: server.heldAnswers.length,
    // Which messages have a stored backup copy; the copies themselves never leave the server.
    backups: [...store.backups.values()].filter((b) => b.messageTLS !== null).map((b) => ({
      messageId: b.messageId, conversationId: b.conversationId, senderDeviceId: b.senderDeviceId,
    })),
  };
}

function handleControl(server, req, res, url, rawBody) {
  const route = `${req.method} ${url.pathname.slice(CONTROL_PREFIX.length)}`;
  try {
    const body = rawBody ? JSON.parse(rawBody) : {};
    switch (route) {
      case 'POST reset': server.reset(); return send(res, 200, { ok: true });
      case 'POST seed': return send(res, 200, atomically(server.store, () => seed(server, body)));
      case 'POST events': return send(res, 200, injectEvent(server, body));
      case 'POST events/rewrite': return send(res, 200, rewriteEvent(server, body));
      case 'POST messages/forge-claims': return send(res, 200, forgeClaims(server, body));
      case 'POST fail': return send(res, 200, armFailure(server, body));
      case 'POST fail/clear': return send(res, 200, clearFailures(server));
      case 'GET requests': return send(res, 200, { requests: server.requestLog });
      case 'DELETE requests': server.requestLog = []; return send(res, 200, { ok: true });
      case 'GET state': return send(res, 200, state(server));
      case 'POST tokens': return send(res, 200, mintTokens(server, body));
      case 'POST expire-tokens': return send(res, 200, expireTokens(server, body));
      case 'POST device-type': return send(res, 200, setDeviceType(server, body));
      case 'POST sockets/drop': return send(res, 200, dropSockets(server, body));
      case 'POST sockets/send': return send(res, 200, sendFrame(server, body));
      case 'POST sockets/refuse': return send(res, 200, refuseSockets(server, body));
      case 'POST sockets/accept': return send(res, 200, { refused: server.realtime.accept() });
      case 'POST outage': return send(res, 200, setOutage(server, body));
      case 'POST release': return send(res, 200, { released: server.releaseHeld() });
      case 'POST config': return send(res, 200, configure(server, body));
      case 'GET blobs': return send(res, 200, server.blobs.stats());
      case 'GET outside': return send(res, 200, server.outside.report());
      case 'POST outside': return send(res, 200, configureOutside(server, body));
      case 'POST blobs/config': return send(res, 200, configureBlobs(server, body));
      case 'POST blobs/flip': server.blobs.flipByte(body.blobId, body.offset); return send(res, 200, { ok: true });
      case 'GET reset-code': {
        const user = server.store.findUserByEmail(url.searchParams.get('email'));
        const entry = user && server.store.resetCodes.get(user.id);
        return entry ? send(res, 200, { code: entry.code }) : send(res, 404, { error: 'No code for that address' });
      }
      default: return send(res, 404, { error: `Unknown control route ${route}` });
    }
  } catch (err) {
    // Bad seed data, bad JSON, unknown ids: the caller's mistake.
    return send(res, 400, { error: err.message });
  }
}

module.exports = { handleControl, CONTROL_PREFIX };
