'use strict';
// In-memory state of the local server: companies, users, devices with their
// one-time key pools, conversations with members, per-device sync-event queues.
const crypto = require('node:crypto');
const { hashPasswordSync } = require('./tokens');

const newId = () => crypto.randomUUID();

class Store {
  constructor({ now = () => Date.now() } = {}) {
    this.now = now;
    this.onEventQueued = null; // (deviceId, event) => void
    this.onDeviceRemoved = null; // (deviceId) => void
    this.onTokensRevoked = null; // (userId) => void
    this.reset();
  }

  reset() {
    this.companies = new Map();
    this.users = new Map();
    this.devices = new Map();
    this.conversations = new Map();
    this.queues = new Map(); // deviceId -> [event]
    // Each message sent, by conversation and message id: { conversationId, messageId,
    // senderDeviceId, messageTLS } with the plaintext backup copy (null when none came). The copy
    // is kept, never logged, never handed to another device.
    this.backups = new Map();
    // Devices removed by another sign-in of their user: deviceId -> userId. Such a device keeps
    // its queue (holding USER_disconnectedByOtherDevice) until it has consumed every event.
    this.retired = new Map();
    this.refreshTokens = new Map(); // jti -> { userId, deviceId }
    this.resetCodes = new Map(); // userId -> { code, expiresAt }
    this.versions = { latestAvailableDesktop: '1.0.0', latestSupportedDesktop: '1.0.0' };
    // Claims a lying server puts into the MESSAGE_added events of a sending device in place of the
    // true ones: deviceId -> { senderId?, conversationId?, remaining }.
    this.forgedClaims = new Map();
  }

  // The sender and conversation a MESSAGE_added of `deviceId` announces: the true ones, unless a
  // forged claim for that device is armed (each message uses up one).
  claimsOf(deviceId, senderId, conversationId) {
    const forged = this.forgedClaims.get(deviceId);
    if (!forged) return { senderId, conversationId };
    forged.remaining -= 1;
    if (forged.remaining <= 0) this.forgedClaims.delete(deviceId);
    return { senderId: forged.senderId ?? senderId, conversationId: forged.conversationId ?? conversationId };
  }

  isoNow() {
    return new Date(this.now()).toISOString();
  }

  // ---- companies and users ----

  addCompany({ id = newId(), name, organizationId }) {
    if (typeof name !== 'string' || !name) throw new Error('company needs a name');
    const company = { id, name, organizationId: organizationId === undefined ? id : organizationId };
    this.companies.set(id, company);
    return company;
  }

  addUser({ id = newId(), email, password, firstName, lastName, companyId, phone = null,
    phoneVerified = null, country = null, profilePicture = null }) {
    if (typeof email !== 'string' || !email.includes('@')) throw new Error('user needs an email address');
    // Without a password (seeded contacts that only fill lists) the user cannot sign in.
    if (password !== undefined && (typeof password !== 'string' || !password)) throw new Error('a password must be text');
    if (!this.companies.has(companyId)) throw new Error(`unknown company ${companyId}`);
    if (this.findUserByEmail(email)) throw new Error(`email ${email} already in use`);
    const user = {
      id, email, passwordHash: password === undefined ? null : hashPasswordSync(password), firstName: firstName ?? '', lastName: lastName ?? '',
      companyId, phone, phoneVerified, country, profilePicture, tokenVersion: 0,
    };
    this.users.set(id, user);
    return user;
  }

  findUserByEmail(email) {
    if (typeof email !== 'string') return null;
    const wanted = email.trim().toLowerCase();
    for (const user of this.users.values()) {
      if (user.email.toLowerCase() === wanted) return user;
    }
    return null;
  }

  // A user whose address has the same domain as `email` (the first one stored), or null.
  findUserOfDomain(email) {
    if (typeof email !== 'string' || !email.includes('@')) return null;
    const domain = email.trim().toLowerCase().split('@').pop();
    for (const user of this.users.values()) {
      if (user.email.toLowerCase().split('@').pop() === domain) return user;
    }
    return null;
  }

  companyOf(user) {
    return this.companies.get(user.companyId);
  }

  // ---- token revocation ----

  // Every token carries the version of its user's tokens at issue ("ver"); a password change
  // moves the version on, which revokes all earlier access and refresh tokens at once.
  isTokenCurrent(claims) {
    const user = claims && this.users.get(claims.sub);
    return !!user && claims.ver === user.tokenVersion;
  }

  revokeTokens(userId) {
    const user = this.users.get(userId);
    if (!user) return;
    user.tokenVersion += 1;
    for (const [jti, owner] of this.refreshTokens) {
      if (owner.userId === userId) this.refreshTokens.delete(jti);
    }
    if (this.onTokensRevoked) this.onTokensRevoked(userId);
  }

  // ---- devices and one-time keys ----

  addDevice({ id = newId(), userId, deviceName, deviceType, mobileType = null, identityKey,
    notificationToken = null, notificationConfig = null, preKeys = [] }) {
    if (!this.users.has(userId)) throw new Error(`unknown user ${userId}`);
    const at = this.isoNow();
    const device = {
      id, userId, deviceName, deviceType, mobileType, identityKey, notificationToken, notificationConfig,
      createdAt: at, updatedAt: at, preKeys: [...preKeys], reservations: [],
    };
    this.devices.set(id, device);
    this.queues.set(id, []);
    return device;
  }

  devicesOf(userId) {
    return [...this.devices.values()].filter((d) => d.userId === userId);
  }

  // Removes a device. Removed by another sign-in of its user (`byOtherSignIn`), it is told so by
  // USER_disconnectedByOtherDevice, which it can still fetch and consume with its token.
  removeDevice(deviceId, { byOtherSignIn = false } = {}) {
    const device = this.devices.get(deviceId);
    this.devices.delete(deviceId);
    for (const [jti, owner] of this.refreshTokens) {
      if (owner.deviceId === deviceId) this.refreshTokens.delete(jti);
    }
    if (byOtherSignIn && device) {
      this.retired.set(deviceId, device.userId);
      this.queueEvent(deviceId, 'USER_disconnectedByOtherDevice', {});
    } else {
      this.queues.delete(deviceId);
    }
    if (this.onDeviceRemoved) this.onDeviceRemoved(deviceId);
  }

  // The user of a removed device whose disconnection is still to be fetched; null otherwise.
  retiredOwner(deviceId) {
    return this.retired.get(deviceId) ?? null;
  }

  // Forgets a removed device once its queue is empty.
  forgetRetiredWhenDrained(deviceId) {
    if (this.retired.has(deviceId) && (this.queues.get(deviceId) || []).length === 0) {
      this.retired.delete(deviceId);
      this.queues.delete(deviceId);
    }
  }

  // Hands out one one-time key of the device exactly once; null when none is left.
  reservePreKey(deviceId, reservedBy) {
    const device = this.devices.get(deviceId);
    if (!device || device.preKeys.length === 0) return null;
    const key = device.preKeys.shift();
    device.reservations.push({ key, reservedBy });
    return key;
  }

  // ---- conversations ----

  addConversation({ id = newId(), name = null, image = null, conversationType, members }) {
    const at = this.isoNow();
    const conversation = {
      id, name, image, conversationType, createdAt: at, updatedAt: at,
      members: members.map((m) => ({ userId: m.userId, isAdmin: !!m.isAdmin })),
    };
    this.conversations.set(id, conversation);
    return conversation;
  }

  // A group's new picture (the blob id of a finished upload), announced to every member's devices.
  setConversationImage(conversationId, blobId) {
    const c = this.conversations.get(conversationId);
    if (!c) return null;
    c.image = blobId;
    c.updatedAt = this.isoNow();
    return this.queueForUsers(c.members.map((m) => m.userId), 'CONVERSATION_updated',
      { id: c.id, image: c.image, name: c.name, updatedAt: c.updatedAt });
  }

  setProfilePicture(userId, blobId) {
    const user = this.users.get(userId);
    if (!user) return null;
    user.profilePicture = blobId;
    return this.queueForUsers([...this.partnersOf(userId)], 'USER_updated', {
      id: user.id, email: user.email, firstName: user.firstName, lastName: user.lastName, phone: user.phone,
      country: user.country, profilePicture: user.profilePicture,
    });
  }

  conversationsOf(userId) {
    return [...this.conversations.values()].filter((c) => c.members.some((m) => m.userId === userId));
  }

  memberOf(conversation, userId) {
    return conversation.members.find((m) => m.userId === userId) || null;
  }

  // Users who share a conversation with userId (userId itself included).
  partnersOf(userId) {
    const ids = new Set([userId]);
    for (const c of this.conversationsOf(userId)) {
      for (const m of c.members) ids.add(m.userId);
    }
    return ids;
  }

  // ---- messages ----

  messageRecord(conversationId, messageId) {
    return this.backups.get(JSON.stringify([conversationId, messageId])) ?? null;
  }

  // Notes the sending device of a message and its backup copy (a later copy of the same device
  // replaces the earlier one; a message without a copy keeps the one it has).
  recordMessage(conversationId, messageId, senderDeviceId, messageTLS) {
    const key = JSON.stringify([conversationId, messageId]);
    const known = this.backups.get(key);
    this.backups.set(key, { conversationId, messageId, senderDeviceId, messageTLS: messageTLS ?? known?.messageTLS ?? null });
  }

  // ---- sync events ----

  // Queues one event for one device and answers it; null for an unknown device. The event's
  // `deviceId` is the device it is queued for, or the device it comes from when `origin` is given
  // (a read receipt names the reading device).
  queueEvent(deviceId, type, payload, { origin = null } = {}) {
    const queue = this.queues.get(deviceId);
    if (!queue) return null;
    const event = {
      id: newId(), type, deviceId: origin || deviceId, createdAt: this.isoNow(),
      payload: typeof payload === 'string' ? payload : JSON.stringify(payload ?? {}),
    };
    queue.push(event);
    if (this.onEventQueued) this.onEventQueued(deviceId, event);
    return event;
  }

  // Queues the event for every device of the given users, except one device.
  queueForUsers(userIds, type, payload, { exceptDevice = null, origin = null } = {}) {
    const events = [];
    for (const userId of userIds) {
      for (const device of this.devicesOf(userId)) {
        if (device.id === exceptDevice) continue;
        events.push(this.queueEvent(device.id, type, payload, { origin }));
      }
    }
    return events;
  }

  takeEvent(deviceId, eventId) {
    const queue = this.queues.get(deviceId) || [];
    const index = queue.findIndex((e) => e.id === eventId);
    if (index < 0) return null;
    return queue.splice(index, 1)[0];
  }
}

module.exports = { Store, newId };
