'use strict';
// The operations' effects. Each root field is a function (args, ctx) where
// args holds the one input object under its type name and ctx carries the
// caller ({ userId, deviceId }) and the server's parts.
const crypto = require('node:crypto');
const { isNonNullType, isListType, isEnumType, isObjectType, isScalarType } = require('graphql');
const { Errors } = require('./errors');
const { accountKey } = require('./throttle');
const { verifyPassword, hashPassword } = require('./tokens');

const RESET_CODE_LIFETIME_MS = 15 * 60 * 1000;
// A group holds at most this many members besides its creator when it is made, and at most this
// many members in all when members are added later.
const MAX_GROUP_MEMBERS = 25;
// The most items one page of a list answers, whatever limit was asked for.
const MAX_PAGE_SIZE = 100;

// Sync event types whose typed payload field is not "<type>Payload".
const PAYLOAD_KEY_EXCEPTIONS = {
  CONVERSATION_participantAdded: 'CONVERSATION_participantsAddedPayload',
  CONVERSATION_participantDeleted: 'CONVERSATION_participantsDeletedPayload',
};

const ok = (operation) => ({ operation, success: true });

// ---- caller checks ----

function requireUser(ctx) {
  if (ctx.authError) throw ctx.authError;
  if (!ctx.auth) throw Errors.notSignedIn();
  const user = ctx.store.users.get(ctx.auth.userId);
  if (!user) throw Errors.notSignedIn();
  if (ctx.auth.deviceId && !ctx.store.devices.has(ctx.auth.deviceId)) throw Errors.notSignedIn();
  return user;
}

function requireDevice(ctx) {
  const user = requireUser(ctx);
  if (!ctx.auth.deviceId) throw Errors.deviceRequired();
  return { user, device: ctx.store.devices.get(ctx.auth.deviceId) };
}

// As requireDevice, and also a device removed by another sign-in while it still has events to
// fetch (its disconnection): it may read and consume its queue, nothing else.
function requireQueueReader(ctx) {
  if (!ctx.authError && ctx.auth && ctx.auth.deviceId && !ctx.store.devices.has(ctx.auth.deviceId)
      && ctx.store.retiredOwner(ctx.auth.deviceId) === ctx.auth.userId) {
    return { deviceId: ctx.auth.deviceId };
  }
  return { deviceId: requireDevice(ctx).device.id };
}

function memberConversation(ctx, userId, conversationId) {
  const conversation = ctx.store.conversations.get(conversationId);
  if (!conversation || !ctx.store.memberOf(conversation, userId)) throw Errors.conversationNotFound();
  return conversation;
}

function adminGroup(ctx, userId, conversationId) {
  const conversation = memberConversation(ctx, userId, conversationId);
  if (conversation.conversationType !== 'GROUP') throw Errors.wrongConversationType();
  if (!ctx.store.memberOf(conversation, userId).isAdmin) throw Errors.notAdmin();
  return conversation;
}

// ---- output shapes ----

function profile(user) {
  return {
    country: user.country, email: user.email, firstName: user.firstName, id: user.id,
    lastName: user.lastName, phone: user.phone, profilePicture: user.profilePicture,
  };
}

function memberOut(store, member) {
  return { ...profile(store.users.get(member.userId)), isAdmin: member.isAdmin };
}

function deviceOut(device) {
  return {
    id: device.id, deviceType: device.deviceType, mobileType: device.mobileType, deviceName: device.deviceName,
    createdAt: device.createdAt, updatedAt: device.updatedAt, identityKey: device.identityKey,
    notificationToken: device.notificationToken, notificationConfig: device.notificationConfig,
  };
}

function conversationOut(store, c) {
  return {
    id: c.id, name: c.name, image: c.image, conversationType: c.conversationType,
    createdAt: c.createdAt, updatedAt: c.updatedAt, participants: c.members.map((m) => memberOut(store, m)),
  };
}

function conversationAddedPayload(store, c) {
  return {
    conversationType: c.conversationType, createdAt: c.createdAt, id: c.id, image: c.image, name: c.name,
    participants: c.members.map((m) => memberOut(store, m)),
    participantDevices: c.members.map((m) => ({
      userId: m.userId, deviceIds: store.devicesOf(m.userId).map((d) => d.id),
    })),
  };
}

// Whether a JSON value fits a GraphQL output type (so that a typed payload
// field never makes the whole answer fail).
function fits(value, type) {
  if (isNonNullType(type)) return value !== null && value !== undefined && fits(value, type.ofType);
  if (value === null || value === undefined) return true;
  if (isListType(type)) return Array.isArray(value) && value.every((v) => fits(v, type.ofType));
  if (isEnumType(type)) return typeof value === 'string' && !!type.getValue(value);
  if (isScalarType(type)) {
    switch (type.name) {
      case 'String': return typeof value === 'string';
      case 'Int': return Number.isInteger(value);
      case 'Boolean': return typeof value === 'boolean';
      default: return false;
    }
  }
  if (isObjectType(type)) {
    if (typeof value !== 'object' || Array.isArray(value)) return false;
    return Object.values(type.getFields()).every((f) => fits(value[f.name], f.type));
  }
  return false;
}

function syncEventOut(schema, event) {
  const out = { id: event.id, type: event.type, deviceId: event.deviceId, createdAt: event.createdAt, payload: event.payload };
  const key = PAYLOAD_KEY_EXCEPTIONS[event.type] || `${event.type}Payload`;
  const field = schema.getType('SyncEvent').getFields()[key];
  if (field) {
    let parsed = null;
    try {
      parsed = JSON.parse(event.payload);
    } catch {
      parsed = null;
    }
    if (parsed !== null && fits(parsed, field.type)) out[key] = parsed;
  }
  return out;
}

// ---- sign-in and tokens ----

// Checks e-mail address and password. An unknown address costs the same work as a known one;
// once an address or a client address has failed too often, every attempt is refused unchecked.
async function signIn(ctx, { email, organizationId, password }) {
  const succeeded = ctx.throttle.beginSignIn(email, ctx.clientAddress);
  if (!succeeded) throw Errors.tooManyAttempts();
  const user = ctx.store.findUserByEmail(email);
  const matches = await verifyPassword(password, user ? user.passwordHash : null);
  // The user may be gone by now (a reset of the control interface): look again.
  if (!user || !matches || ctx.store.users.get(user.id) !== user) throw Errors.badCredentials();
  if (organizationId !== undefined && organizationId !== null
      && ctx.store.companyOf(user).organizationId !== organizationId) {
    throw Errors.badCredentials();
  }
  succeeded();
  return user;
}

function userData(user) {
  return {
    id: user.id, profilePicture: user.profilePicture, firstName: user.firstName, lastName: user.lastName,
    email: user.email, phone: user.phone, phoneVerified: user.phoneVerified, country: user.country,
  };
}

function issue(ctx, userId, deviceId) {
  const pair = ctx.tokens.issuePair(userId, deviceId, { version: ctx.store.users.get(userId).tokenVersion });
  const { claims } = ctx.tokens.verify(pair.refreshToken, 'refresh');
  ctx.store.refreshTokens.set(claims.jti, { userId, deviceId: deviceId || null });
  return pair;
}

function sameText(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

// ---- the root fields ----

function makeRoot() {
  return {
    // App
    versions: (_args, ctx) => ({ ...ctx.store.versions }),

    // Calls: credentials, server addresses (none: peers on this machine reach each other
    // directly) and the first signal of a call, relayed to the listed devices' sockets.
    acquireRtcAuth: (_args, ctx) => {
      const { user } = requireDevice(ctx);
      return ctx.calls.credentials(user.id);
    },
    resolveRtcUrls: (_args, ctx) => {
      requireDevice(ctx);
      return ctx.calls.urls();
    },
    notifySignalToDevices: ({ NotifySignalToDevicesInput: input }, ctx) => {
      const { user, device } = requireDevice(ctx);
      if (typeof input.type !== 'string' || !/^[A-Za-z]{1,16}$/.test(input.type)) throw Errors.badInput('type must be a short word');
      const outcome = ctx.calls.relay({ userId: user.id, deviceId: device.id }, input.conversationId, input.deviceIds, input.data);
      if (outcome.error) throw outcome.error;
      return ok('notifySignalToDevices');
    },
    blobUploadUrl: ({ BlobUploadUrlInput: input }, ctx) => blobUploadUrl(ctx, input),
    blobDownloadUrl: ({ BlobDownloadUrlInput: input }, ctx) => blobDownloadUrl(ctx, input),
    publicBlobDownloadUrl: ({ PublicBlobDownloadUrlInput: input }, ctx) => publicBlobDownloadUrl(ctx, input),

    // User
    login: async ({ LoginInput: input }, ctx) => {
      const user = await signIn(ctx, input);
      return { ...issue(ctx, user.id, null), userData: userData(user) };
    },

    restoreDeviceLogin: async ({ RestoreDeviceLoginInput: input }, ctx) => {
      const user = await signIn(ctx, input);
      const device = ctx.store.devices.get(input.deviceId);
      if (!device || device.userId !== user.id) throw Errors.deviceNotFound();
      return { ...issue(ctx, user.id, device.id), userData: userData(user) };
    },

    addDevice: ({ AddDeviceInput: input }, ctx) => {
      const user = requireUser(ctx);
      if (!input.identityKey) throw Errors.badInput('identityKey must not be empty');
      const device = ctx.store.addDevice({
        userId: user.id, deviceName: input.deviceName, deviceType: input.deviceType,
        mobileType: input.mobileType ?? null, identityKey: input.identityKey,
        notificationToken: input.notificationToken ?? null, preKeys: input.preKeys,
      });
      ctx.store.queueForUsers([user.id], 'DEVICE_added', deviceOut(device), { exceptDevice: device.id });
      const partners = [...ctx.store.partnersOf(user.id)].filter((id) => id !== user.id);
      ctx.store.queueForUsers(partners, 'CONVERSATION_participantDeviceAdded', { deviceId: device.id, userId: user.id });
      return { ...issue(ctx, user.id, device.id), device: deviceOut(device) };
    },

    allDevices: (_args, ctx) => {
      const user = requireUser(ctx);
      return ctx.store.devicesOf(user.id).map(deviceOut);
    },

    deleteDevice: ({ IdInput: { id } }, ctx) => {
      const user = requireUser(ctx);
      const device = ctx.store.devices.get(id);
      if (!device || device.userId !== user.id) throw Errors.deviceNotFound();
      ctx.store.removeDevice(id, { byOtherSignIn: ctx.auth.deviceId !== id });
      ctx.store.queueForUsers([user.id], 'DEVICE_deleted', { deviceId: id });
      const partners = [...ctx.store.partnersOf(user.id)].filter((u) => u !== user.id);
      ctx.store.queueForUsers(partners, 'CONVERSATION_participantDeviceDeleted', { deviceId: id, userId: user.id });
      return ok('deleteDevice');
    },

    refreshTokens: ({ RefreshTokensInput: { refreshToken, accessToken } }, ctx) => {
      const refresh = ctx.tokens.verify(refreshToken, 'refresh');
      const access = ctx.tokens.verify(accessToken, 'access');
      const owner = refresh && ctx.store.refreshTokens.get(refresh.claims.jti);
      if (!refresh || refresh.expired || !owner || !access
          || !ctx.store.isTokenCurrent(refresh.claims) || !ctx.store.isTokenCurrent(access.claims)
          || access.claims.sub !== refresh.claims.sub || (access.claims.did || null) !== (refresh.claims.did || null)) {
        throw Errors.invalidRefresh();
      }
      if (!ctx.store.users.has(owner.userId) || (owner.deviceId && !ctx.store.devices.has(owner.deviceId))) {
        throw Errors.invalidRefresh();
      }
      ctx.store.refreshTokens.delete(refresh.claims.jti); // each refresh token is good for one exchange
      return issue(ctx, owner.userId, owner.deviceId);
    },

    allParticipantsDevices: (_args, ctx) => {
      const user = requireUser(ctx);
      return [...ctx.store.partnersOf(user.id)].map((userId) => ({
        userId, deviceIds: ctx.store.devicesOf(userId).map((d) => d.id),
      }));
    },

    // Codes are limited per address (asked for and tried, across codes), whether the address has
    // an account or not, so that the answers tell nobody who has one. A code cannot be tried in
    // the request that asked for it.
    forgotPassword: ({ SendVerificationCodeInput: { email, organizationId } }, ctx) => {
      if (!ctx.throttle.allowResetCode(email)) throw Errors.tooManyAttempts();
      ctx.resetCodesAsked.add(accountKey(email));
      const user = ctx.store.findUserByEmail(email);
      if (user && (organizationId == null || ctx.store.companyOf(user).organizationId === organizationId)) {
        const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
        ctx.store.resetCodes.set(user.id, { code, expiresAt: ctx.store.now() + RESET_CODE_LIFETIME_MS });
      }
      return ok('forgotPassword');
    },

    changePassword: async ({ ChangePasswordInput: { email, organizationId, code, password } }, ctx) => {
      if (ctx.resetCodesAsked.has(accountKey(email))) throw Errors.badResetCode();
      if (!ctx.throttle.mayTryResetCode(email)) throw Errors.tooManyAttempts();
      const user = ctx.store.findUserByEmail(email);
      const entry = user && ctx.store.resetCodes.get(user.id);
      const orgOk = user && (organizationId == null || ctx.store.companyOf(user).organizationId === organizationId);
      if (entry && entry.expiresAt < ctx.store.now()) ctx.store.resetCodes.delete(user.id);
      if (!entry || !orgOk || entry.expiresAt < ctx.store.now() || !sameText(entry.code, code)) {
        // Every wrong try counts against the address, whichever code it was meant for; the last
        // one allowed also ends the current code.
        if (ctx.throttle.missResetCode(email) && user) ctx.store.resetCodes.delete(user.id);
        throw Errors.badResetCode();
      }
      if (!password) throw Errors.badInput('password must not be empty');
      ctx.store.resetCodes.delete(user.id);
      ctx.throttle.resetDone(email);
      const passwordHash = await hashPassword(password);
      if (ctx.store.users.get(user.id) !== user) throw Errors.badResetCode();
      user.passwordHash = passwordHash;
      // The old password's sessions end: every token of the user stops working.
      ctx.store.revokeTokens(user.id);
      return ok('changePassword');
    },

    // PreKeys
    reservePreKey: ({ IdInput: { id } }, ctx) => {
      const { user, device: caller } = requireDevice(ctx);
      const target = ctx.store.devices.get(id);
      if (!target || !ctx.store.partnersOf(user.id).has(target.userId)) throw Errors.deviceNotFound();
      const key = ctx.store.reservePreKey(target.id, caller.id);
      if (key === null) throw Errors.noPreKeys();
      return { key, deviceId: target.id, identityKey: target.identityKey };
    },

    replacePreKey: ({ ReplacePreKeyInput: { reservedById, newKey } }, ctx) => {
      const { device } = requireDevice(ctx);
      if (!newKey) throw Errors.badInput('newKey must not be empty');
      const index = device.reservations.findIndex((r) => r.reservedBy === reservedById);
      if (index >= 0) device.reservations.splice(index, 1);
      device.preKeys.push(newKey);
      return ok('replacePreKey');
    },

    // Events
    syncEvents: (_args, ctx) => {
      const { deviceId } = requireQueueReader(ctx);
      return (ctx.store.queues.get(deviceId) || []).map((e) => syncEventOut(ctx.schema, e));
    },

    consumeSyncEvent: ({ IdInput: { id } }, ctx) => {
      const { deviceId } = requireQueueReader(ctx);
      const event = ctx.store.takeEvent(deviceId, id);
      ctx.store.forgetRetiredWhenDrained(deviceId);
      if (!event) throw Errors.eventNotFound();
      if (event.type === 'MESSAGE_added') {
        // The recipient has fetched the message: tell the sender's devices (not the recipient).
        let payload = null;
        try { payload = JSON.parse(event.payload); } catch { payload = null; }
        if (payload && typeof payload.senderId === 'string') {
          ctx.store.queueForUsers([payload.senderId], 'MESSAGE_delivered', {
            conversationId: payload.conversationId, messageId: payload.messageId, receiverDeviceId: deviceId,
          }, { exceptDevice: deviceId });
        }
      }
      return ok('consumeSyncEvent');
    },

    // Messages
    addMessage: ({ AddMessageInput: input }, ctx) => {
      const { user, device } = requireDevice(ctx);
      const conversation = memberConversation(ctx, user.id, input.conversationId);
      const target = ctx.store.devices.get(input.deviceId);
      if (!target || !ctx.store.memberOf(conversation, target.userId)) throw Errors.deviceNotFound();
      if (input.keyType !== 0 && input.keyType !== 1) throw Errors.badInput('keyType must be 0 or 1');
      // A message id belongs, within its conversation, to the device that sent it first: only that
      // device sends (and replaces) the message's backup copy.
      const known = ctx.store.messageRecord(conversation.id, input.messageId);
      if (known && known.senderDeviceId !== device.id) throw Errors.messageIdTaken();
      const backup = input.backupMessage && typeof input.backupMessage.messageTLS === 'string'
        ? input.backupMessage.messageTLS : null;
      ctx.store.recordMessage(conversation.id, input.messageId, device.id, backup);
      const claims = ctx.store.claimsOf(device.id, user.id, conversation.id);
      ctx.store.queueEvent(target.id, 'MESSAGE_added', {
        conversationId: claims.conversationId, message: input.message, messageId: input.messageId,
        senderId: claims.senderId, senderDeviceId: device.id, keyType: input.keyType, sessionId: input.sessionId ?? null,
      });
      return ok('addMessage');
    },

    messageRead: ({ MessageReadInput: { conversationId, messageId, senderId } }, ctx) => {
      const { user, device } = requireDevice(ctx);
      const conversation = memberConversation(ctx, user.id, conversationId);
      if (!ctx.store.memberOf(conversation, senderId)) throw Errors.userNotFound();
      // Every device of the user named, the reading device included (it learns its own read):
      // the event names the reading device as its origin.
      ctx.store.queueForUsers([senderId], 'MESSAGE_read', { conversationId, messageId, receiverDeviceId: device.id },
        { origin: device.id });
      return ok('messageRead');
    },

    // Contacts and conversations
    groupContacts: ({ PaginationInput: page }, ctx) => {
      const user = requireUser(ctx);
      const contacts = [...ctx.store.users.values()]
        .filter((u) => u.companyId === user.companyId && u.id !== user.id)
        .sort(byKeys((u) => [u.lastName, u.firstName, u.id]))
        .map((u) => {
          const p = profile(u);
          return { id: p.id, profilePicture: p.profilePicture, firstName: p.firstName, lastName: p.lastName,
            phone: p.phone, email: p.email };
        });
      return paginate(contacts, page);
    },

    conversations: ({ PaginationInput: page }, ctx) => {
      const user = requireUser(ctx);
      const mine = ctx.store.conversationsOf(user.id).sort(byKeys((c) => [c.createdAt, c.id]));
      return paginate(mine, page).map((c) => conversationOut(ctx.store, c));
    },

    createConversation: ({ CreateConversationInput: { name, participants, conversationType } }, ctx) => {
      const user = requireUser(ctx);
      const ids = [...new Set(participants)];
      if (!ids.includes(user.id)) throw Errors.badParticipants('The participants must include the creating user');
      for (const id of ids) {
        const other = ctx.store.users.get(id);
        if (!other || other.companyId !== user.companyId) throw Errors.userNotFound();
      }
      if (conversationType === 'COUPLED') {
        if (ids.length !== 2) throw Errors.badParticipants('A one-to-one conversation has exactly two participants');
        const existing = ctx.store.conversationsOf(user.id).find((c) => c.conversationType === 'COUPLED'
          && c.members.length === 2 && c.members.every((m) => ids.includes(m.userId)));
        if (existing) return { id: existing.id, participants: existing.members.map((m) => memberOut(ctx.store, m)) };
      }
      if (conversationType === 'GROUP' && ids.length - 1 > MAX_GROUP_MEMBERS) {
        throw Errors.groupTooLarge(`A group is created with at most ${MAX_GROUP_MEMBERS} members besides its creator`);
      }
      const conversation = ctx.store.addConversation({
        name: conversationType === 'GROUP' ? name : null, conversationType,
        members: ids.map((id) => ({ userId: id, isAdmin: conversationType === 'GROUP' && id === user.id })),
      });
      // Every device of every member, the creating one included: the sync loop applies it
      // twice harmlessly, and the creator's other devices need it.
      ctx.store.queueForUsers(ids, 'CONVERSATION_added', conversationAddedPayload(ctx.store, conversation));
      return { id: conversation.id, participants: conversation.members.map((m) => memberOut(ctx.store, m)) };
    },

    updateGroupConversation: ({ UpdateConversationInput: { name, conversationId } }, ctx) => {
      const user = requireUser(ctx);
      const c = adminGroup(ctx, user.id, conversationId);
      c.name = name;
      c.updatedAt = ctx.store.isoNow();
      ctx.store.queueForUsers(c.members.map((m) => m.userId), 'CONVERSATION_updated',
        { id: c.id, image: c.image, name: c.name, updatedAt: c.updatedAt });
      return ok('updateGroupConversation');
    },

    addGroupConversationParticipants: ({ AddGroupConversationParticipantsInput: input }, ctx) => {
      const user = requireUser(ctx);
      const c = adminGroup(ctx, user.id, input.conversationId);
      const added = [];
      for (const id of new Set(input.participantsIds)) {
        const other = ctx.store.users.get(id);
        if (!other || other.companyId !== user.companyId) throw Errors.userNotFound();
        if (!ctx.store.memberOf(c, id)) added.push({ userId: id, isAdmin: false });
      }
      if (added.length === 0) return ok('addGroupConversationParticipants');
      if (c.members.length + added.length > MAX_GROUP_MEMBERS) {
        throw Errors.groupTooLarge(`A group holds at most ${MAX_GROUP_MEMBERS} members`);
      }
      const before = c.members.map((m) => m.userId);
      c.members.push(...added);
      c.updatedAt = ctx.store.isoNow();
      // The acting device learns the new members from this event too: it writes no rows itself.
      ctx.store.queueForUsers(before, 'CONVERSATION_participantAdded', {
        conversationId: c.id, participants: added.map((m) => memberOut(ctx.store, m)),
      });
      // The members already there learn the new members' devices, which they now encrypt for.
      for (const member of added) {
        for (const device of ctx.store.devicesOf(member.userId)) {
          ctx.store.queueForUsers(before, 'CONVERSATION_participantDeviceAdded',
            { deviceId: device.id, userId: member.userId });
        }
      }
      ctx.store.queueForUsers(added.map((m) => m.userId), 'CONVERSATION_added', conversationAddedPayload(ctx.store, c));
      return ok('addGroupConversationParticipants');
    },

    deleteGroupConversationParticipants: ({ DeleteGroupConversationParticipantsInput: input }, ctx) => {
      const user = requireUser(ctx);
      const c = memberConversation(ctx, user.id, input.conversationId);
      if (c.conversationType !== 'GROUP') throw Errors.wrongConversationType();
      const ids = [...new Set(input.participantsIds)];
      const leaving = ids.length === 1 && ids[0] === user.id;
      if (!leaving && !ctx.store.memberOf(c, user.id).isAdmin) throw Errors.notAdmin();
      const removed = ids.filter((id) => ctx.store.memberOf(c, id));
      if (removed.length === 0) return ok('deleteGroupConversationParticipants');
      const everyone = c.members.map((m) => m.userId);
      c.members = c.members.filter((m) => !removed.includes(m.userId));
      c.updatedAt = ctx.store.isoNow();
      ctx.store.queueForUsers(everyone, 'CONVERSATION_participantDeleted', {
        conversationId: c.id, participantIds: removed, reason: leaving ? 'LEFT' : 'DELETED',
      });
      return ok('deleteGroupConversationParticipants');
    },

    makeGroupConversationAdmin: ({ ConversationAdminInput: input }, ctx) => setAdmin(ctx, input, true),
    deleteGroupConversationAdmin: ({ ConversationAdminInput: input }, ctx) => setAdmin(ctx, input, false),

    deleteGroupConversation: ({ DeleteGroupConversationInput: { conversationId } }, ctx) => {
      const user = requireUser(ctx);
      const c = adminGroup(ctx, user.id, conversationId);
      return deleteConversation(ctx, c, 'deleteGroupConversation');
    },

    deleteCoupledConversation: ({ DeleteCoupledConversationInput: { conversationId } }, ctx) => {
      const user = requireUser(ctx);
      const c = memberConversation(ctx, user.id, conversationId);
      if (c.conversationType !== 'COUPLED') throw Errors.wrongConversationType();
      return deleteConversation(ctx, c, 'deleteCoupledConversation');
    },
  };
}

// ---- blobs ----

const BLOB_ID_PATTERN = /^[A-Za-z0-9_-]{1,64}$/;

// An attachment blob belongs to a conversation of the caller; a conversation picture to a group the
// caller administers; a profile picture to the caller.
function blobUploadUrl(ctx, { type, conversationId, attachmentId }) {
  const { user, device } = requireDevice(ctx);
  if (type === 'MESSAGE_attachment') {
    if (typeof attachmentId !== 'string' || !BLOB_ID_PATTERN.test(attachmentId)) {
      throw Errors.badInput('attachmentId must be 1 to 64 letters, digits, "_" or "-"');
    }
    memberConversation(ctx, user.id, conversationId);
  } else if (type === 'CONVERSATION_image') {
    adminGroup(ctx, user.id, conversationId);
  } else if (conversationId != null) {
    // A profile picture belongs to its user, to no conversation (whose members could then read it).
    throw Errors.badInput('A profile picture belongs to no conversation');
  }
  const { blob, url } = ctx.blobs.createUpload(ctx.baseUrl, {
    type, conversationId: conversationId ?? null, attachmentId: attachmentId ?? null, userId: user.id, deviceId: device.id,
  });
  return { url, thumbnailUrl: null, blobId: blob.id };
}

// Readable by the members of the blob's conversation (as they are now); a blob without a
// conversation (a profile picture) by users of the uploader's company.
function blobDownloadUrl(ctx, { blobId }) {
  const user = requireUser(ctx);
  const blob = ctx.blobs.blobs.get(blobId);
  if (!blob || !blob.stored) throw Errors.blobNotFound();
  if (blob.conversationId) {
    const conversation = ctx.store.conversations.get(blob.conversationId);
    if (!conversation || !ctx.store.memberOf(conversation, user.id)) throw Errors.blobNotFound();
  } else {
    const owner = ctx.store.users.get(blob.userId);
    if (!owner || owner.companyId !== user.companyId) throw Errors.blobNotFound();
  }
  return { url: ctx.blobs.downloadUrl(ctx.baseUrl, blob.id), thumbnailUrl: null };
}

// Pictures (profile and group pictures) are shown to everyone of the uploader's company; an
// attachment never has a public address.
function publicBlobDownloadUrl(ctx, { blobId }) {
  const user = requireUser(ctx);
  const blob = ctx.blobs.blobs.get(blobId);
  if (!blob || !blob.stored || blob.type === 'MESSAGE_attachment') throw Errors.blobNotFound();
  const owner = ctx.store.users.get(blob.userId);
  if (!owner || owner.companyId !== user.companyId) throw Errors.blobNotFound();
  return { url: ctx.blobs.downloadUrl(ctx.baseUrl, blob.id), thumbnailUrl: null };
}

// Pages of a list in a fixed order: `skip` items are passed over, then at most `limit` (and
// never more than MAX_PAGE_SIZE) are answered; past the end the page is empty.
function paginate(list, { skip, limit }) {
  if (skip < 0 || limit < 0) throw Errors.badInput('skip and limit must not be negative');
  return list.slice(skip, skip + Math.min(limit, MAX_PAGE_SIZE));
}

// Orders by the keys `keysOf` gives, compared in turn as texts.
function byKeys(keysOf) {
  return (a, b) => {
    const x = keysOf(a);
    const y = keysOf(b);
    for (let i = 0; i < x.length; i += 1) {
      const left = String(x[i] ?? '');
      const right = String(y[i] ?? '');
      if (left !== right) return left < right ? -1 : 1;
    }
    return 0;
  };
}

function setAdmin(ctx, { participantId, conversationId }, isAdmin) {
  const user = requireUser(ctx);
  const c = adminGroup(ctx, user.id, conversationId);
  const member = ctx.store.memberOf(c, participantId);
  if (!member) throw Errors.userNotFound();
  member.isAdmin = isAdmin;
  c.updatedAt = ctx.store.isoNow();
  ctx.store.queueForUsers(c.members.map((m) => m.userId), 'CONVERSATION_participantAdminUpdated',
    { conversationId: c.id, participantId, isAdmin });
  return ok(isAdmin ? 'makeGroupConversationAdmin' : 'deleteGroupConversationAdmin');
}

function deleteConversation(ctx, c, operation) {
  ctx.store.conversations.delete(c.id);
  ctx.store.queueForUsers(c.members.map((m) => m.userId), 'CONVERSATION_deleted', { conversationId: c.id });
  return ok(operation);
}

module.exports = { makeRoot, syncEventOut, fits, PAYLOAD_KEY_EXCEPTIONS, MAX_PAGE_SIZE };
