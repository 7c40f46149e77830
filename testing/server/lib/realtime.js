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
    this.wss = new WebSocketServer({ noServer: true });
    store.onEventQueued = (deviceId, event) => this.push(deviceId, event);
    store.onDeviceRemoved = (deviceId) => this.closeDevice(deviceId, 4001, 'Device deleted');
    store.onTokensRevoked = (userId) => {
      for (const device of store.devicesOf(userId)) this.closeDevice(device.id, 4001, 'Tokens revoked');
    };
  }

  // Checks the handshake; answers 401 without upgrading when the token does not
  // name an existing device of an existing user.
  handleUpgrade(req, socket, head) {
    const device = this.authenticate(req.headers.authorization);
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
      // Frames from clients (call signals) are not served yet and are ignored.
    });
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

  closeAll() {
    for (const set of this.sockets.values()) {
      for (const ws of set) ws.terminate();
    }
    this.sockets.clear();
    this.wss.close();
  }
}

module.exports = { Realtime, REALTIME_PATH };
