'use strict';
// The realtime websocket: a device connects with its bearer token in the
// "authorization" header and gets one text frame per sync event queued for it.
const { WebSocketServer } = require('ws');

const REALTIME_PATH = '/realtime';

class Realtime {
  constructor({ store, tokens, log }) {
    this.store = store;
    this.tokens = tokens;
    this.log = log;
    this.sockets = new Map(); // deviceId -> Set<WebSocket>
    this.refusals = null; // { remaining, status }: handshakes to refuse before any check
    this.cutOff = new Set(); // devices whose link is down: no handshake, no request gets through
    this.onSignal = null; // (device, { conversationId, deviceIds, data }) => relays a call signal
    // Client frames are call signals: small.
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 256 * 1024 });
    store.onEventQueued = (deviceId, event) => this.push(deviceId, event);
    store.onDeviceRemoved = (deviceId) => this.closeDevice(deviceId, 4001, 'Device deleted');
    store.onTokensRevoked = (userId) => {
      for (const device of store.devicesOf(userId)) this.closeDevice(device.id, 4001, 'Tokens revoked');
    };
  }

  // Checks the handshake; answers 401 without upgrading when the token does not
  // name an existing device of an existing user.
  handleUpgrade(req, socket, head) {
    // A client that goes away during the handshake (a killed peer) resets its socket: that is
    // the client's end, not the server's.
    socket.on('error', () => socket.destroy());
    if (this.refusals) {
      const { status } = this.refusals;
      this.refusals.remaining -= 1;
      if (this.refusals.remaining <= 0) this.refusals = null;
      this.log({ kind: 'websocket', path: REALTIME_PATH, headers: req.headers, accepted: false, refused: status });
      socket.end(`HTTP/1.1 ${status} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    const device = this.authenticate(req.headers.authorization);
    if (device && this.cutOff.has(device.id)) {
      this.log({ kind: 'websocket', path: REALTIME_PATH, headers: req.headers, accepted: false, cutOff: true });
      socket.destroy();
      return;
    }
    this.log({ kind: 'websocket', path: REALTIME_PATH, headers: req.headers, accepted: !!device });
    if (!device) {
      socket.end('HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      let set = this.sockets.get(device.id);
      if (!set) this.sockets.set(device.id, (set = new Set()));
      set.add(ws);
      ws.on('close', () => set.delete(ws));
      ws.on('error', () => set.delete(ws));
      // Frames from clients are call signals, relayed by onSignal; the log records that one came,
      // never its data.
      ws.on('message', (raw, isBinary) => this.onClientFrame(device, raw, isBinary));
    });
  }

  onClientFrame(device, raw, isBinary) {
    const entry = { kind: 'websocket-message', path: REALTIME_PATH, deviceId: device.id, bytes: raw.length, binary: !!isBinary };
    let signal = null;
    if (!isBinary) {
      try {
        const frame = JSON.parse(raw.toString('utf8'));
        entry.event = typeof frame.event === 'string' ? frame.event : null;
        const parsed = typeof frame.data === 'string' ? JSON.parse(frame.data) : null;
        if (parsed && typeof parsed === 'object') {
          entry.signalId = typeof parsed.signalId === 'string' ? parsed.signalId : null;
          entry.conversationId = typeof parsed.conversationId === 'string' ? parsed.conversationId : null;
          entry.deviceIds = Array.isArray(parsed.deviceIds) ? parsed.deviceIds.filter((d) => typeof d === 'string') : null;
          if (entry.event === 'signal') signal = parsed;
        }
      } catch {
        entry.event = null;
      }
    }
    if (signal && this.onSignal && this.store.devices.get(device.id)) {
      const outcome = this.onSignal(device, { conversationId: signal.conversationId, deviceIds: entry.deviceIds || [], data: signal.data });
      entry.relayed = outcome.error ? 0 : outcome.relayed;
      if (outcome.error) entry.refused = outcome.error.code;
    }
    this.log(entry);
  }

  // The next `count` handshakes are answered with `status` (no upgrade), whatever their token.
  refuseNext(count, status = 503) {
    this.refusals = { remaining: count, status };
  }

  // Sends one text frame as given (any text, or its bytes) on the device's open sockets; answers
  // how many.
  sendRaw(deviceId, text) {
    const open = [...(this.sockets.get(deviceId) || [])].filter((ws) => ws.readyState === ws.OPEN);
    for (const ws of open) ws.send(text, { binary: false });
    return open.length;
  }

  // Ends the device's open sockets: with a close frame when a code is given, else abruptly,
  // as a lost network would. Answers how many were open.
  drop(deviceId, { code, reason } = {}) {
    const set = this.sockets.get(deviceId);
    if (!set) return 0;
    const open = [...set].filter((ws) => ws.readyState === ws.OPEN);
    for (const ws of open) {
      if (code === undefined) ws.terminate();
      else ws.close(code, reason);
    }
    return open.length;
  }

  authenticate(header) {
    const match = typeof header === 'string' && /^Bearer (\S+)$/.exec(header);
    if (!match) return null;
    const verified = this.tokens.verify(match[1], 'access');
    if (!verified || verified.expired || !verified.claims.did || !this.store.isTokenCurrent(verified.claims)) return null;
    const device = this.store.devices.get(verified.claims.did);
    if (!device || device.userId !== verified.claims.sub) return null;
    return device;
  }

  push(deviceId, event) {
    const set = this.sockets.get(deviceId);
    if (!set) return;
    const frame = JSON.stringify({ id: event.id, type: event.type, deviceId: event.deviceId, payload: event.payload });
    for (const ws of set) {
      if (ws.readyState === ws.OPEN) ws.send(frame);
    }
  }

  connectedCount(deviceId) {
    const set = this.sockets.get(deviceId);
    return set ? [...set].filter((ws) => ws.readyState === ws.OPEN).length : 0;
  }

  closeDevice(deviceId, code, reason) {
    for (const ws of this.sockets.get(deviceId) || []) ws.close(code, reason);
    this.sockets.delete(deviceId);
  }

  // Back to no sockets and no armed refusals.
  reset() {
    for (const deviceId of [...this.sockets.keys()]) this.closeDevice(deviceId, 4000, 'Server reset');
    this.refusals = null;
    this.cutOff.clear();
  }

  closeAll() {
    for (const set of this.sockets.values()) {
      for (const ws of set) ws.terminate();
    }
    this.sockets.clear();
    this.wss.close();
  }
}

module.exports = { Realtime, REALTIME_PATH };
