'use strict';
// Call signalling: TURN-style credentials, the STUN/TURN addresses, and signals relayed between
// the devices of a conversation's members. A signal is never stored: it reaches the sockets that
// are open when it comes (the realtime frame CONVERSATION_signal) or nobody. Only a member of
// the conversation may signal in it, and only to devices of its members; the envelope's sender
// is the signed-in device, whatever the signal claims.
const crypto = require('node:crypto');
const { Errors } = require('./errors');

const MAX_SIGNAL_BYTES = 64 * 1024;
const CREDENTIAL_LIFETIME_SEC = 24 * 3600;

class Calls {
  constructor({ store, realtime, log, stunUrls = [], turnUrls = [] }) {
    this.store = store;
    this.realtime = realtime;
    this.log = log;
    this.stunUrls = stunUrls;
    this.turnUrls = turnUrls;
    this.secret = crypto.randomBytes(32);
  }

  // The usual TURN REST form: "<expiry>:<user>" and its HMAC.
  credentials(userId) {
    const username = `${Math.floor(Date.now() / 1000) + CREDENTIAL_LIFETIME_SEC}:${userId}`;
    const password = crypto.createHmac('sha1', this.secret).update(username).digest('base64');
    return { username, password };
  }

  urls() {
    return { stunUrls: [...this.stunUrls], turnUrls: [...this.turnUrls] };
  }

  // Relays one signal from `sender` ({ userId, deviceId }); answers { relayed } or { error }.
  relay(sender, conversationId, deviceIds, data) {
    if (typeof conversationId !== 'string' || !Array.isArray(deviceIds) || typeof data !== 'string') {
      return { error: Errors.badInput('conversationId, deviceIds and data are required') };
    }
    if (Buffer.byteLength(data, 'utf8') > MAX_SIGNAL_BYTES) return { error: Errors.badInput('The signal is too large') };
    const conversation = this.store.conversations.get(conversationId);
    if (!conversation) return { error: Errors.conversationNotFound() };
    if (!this.store.memberOf(conversation, sender.userId)) return { error: Errors.conversationNotFound() };
    const members = new Set(conversation.members.map((m) => m.userId));
    const payload = JSON.stringify({ conversationId, data, deviceId: sender.deviceId, participantId: sender.userId });
    let relayed = 0;
    let skipped = 0;
    for (const deviceId of new Set(deviceIds)) {
      const device = typeof deviceId === 'string' ? this.store.devices.get(deviceId) : null;
      if (!device || !members.has(device.userId) || deviceId === sender.deviceId) {
        skipped += 1;
        continue;
      }
      relayed += this.realtime.sendRaw(deviceId, JSON.stringify({
        id: crypto.randomUUID(), type: 'CONVERSATION_signal', deviceId, payload,
      }));
    }
    this.log({ kind: 'signal', conversationId, from: sender.deviceId, targets: deviceIds.length, relayed, skipped });
    return { relayed };
  }
}

module.exports = { Calls, MAX_SIGNAL_BYTES };
