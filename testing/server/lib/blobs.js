'use strict';
// The blob store: signed loopback addresses for one blob each (HMAC over the operation, the blob
// id and the expiry), PUT within the announced content-length range, GET of the stored bytes.
// Blobs live as files under the server's data directory; who may read one is decided when a
// download address is handed out (members of the conversation the blob was uploaded for).
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const BLOB_PATH_PREFIX = '/blobs/';
const URL_LIFETIME_SEC = 15 * 60;
// The largest body a signed address accepts, whatever range a client announces.
const MAX_BLOB_BYTES = 104857600;
const ID_PATTERN = /^[A-Za-z0-9_-]{1,64}$/;

function sendText(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

// "min,max" as announced by "x-goog-content-length-range"; null when malformed.
function parseRange(header) {
  const match = typeof header === 'string' && /^\s*(\d+)\s*,\s*(\d+)\s*$/.exec(header);
  if (!match) return null;
  const min = Number(match[1]);
  const max = Number(match[2]);
  if (!Number.isSafeInteger(min) || !Number.isSafeInteger(max) || min > max) return null;
  return { min, max: Math.min(max, MAX_BLOB_BYTES) };
}

class BlobStore {
  // `dataDir`: where the blobs are kept (a private temporary directory, removed at close, when not given).
  constructor({ dataDir = null, now = () => Date.now() } = {}) {
    this.ownDir = !dataDir;
    this.dir = path.join(dataDir || fs.mkdtempSync(path.join(os.tmpdir(), 'tolvic-server-')), 'blobs');
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    this.now = now;
    this.secret = crypto.randomBytes(32);
    this.onUploaded = null; // (blob) => void
    this.reset();
  }

  reset() {
    for (const blob of (this.blobs || new Map()).values()) fs.rmSync(this.fileOf(blob.id), { force: true });
    this.blobs = new Map(); // blobId -> { id, type, conversationId, attachmentId, userId, deviceId, size, stored, uploading }
    this.activeGets = 0;
    this.maxConcurrentGets = 0;
    this.getCount = 0;
    this.putCount = 0;
    this.getDelayMs = 0;
  }

  close() {
    if (this.ownDir) fs.rmSync(path.dirname(this.dir), { recursive: true, force: true });
  }

  fileOf(blobId) {
    return path.join(this.dir, blobId);
  }

  // A new blob and its upload address.
  createUpload(baseUrl, { type, conversationId = null, attachmentId = null, userId, deviceId }) {
    const blob = {
      id: crypto.randomUUID(), type, conversationId, attachmentId, userId, deviceId, size: 0, stored: false, uploading: false,
    };
    this.blobs.set(blob.id, blob);
    return { blob, url: this.signedUrl(baseUrl, 'put', blob.id) };
  }

  downloadUrl(baseUrl, blobId) {
    return this.signedUrl(baseUrl, 'get', blobId);
  }

  signature(op, blobId, expires) {
    return crypto.createHmac('sha256', this.secret).update(`${op}\n${blobId}\n${expires}`).digest('hex');
  }

  signedUrl(baseUrl, op, blobId) {
    const expires = Math.floor(this.now() / 1000) + URL_LIFETIME_SEC;
    return `${baseUrl}${BLOB_PATH_PREFIX}${blobId}?op=${op}&expires=${expires}&sig=${this.signature(op, blobId, expires)}`;
  }

  // The blob a request's address was signed for, or null with the reason.
  verify(url, op) {
    const blobId = url.pathname.slice(BLOB_PATH_PREFIX.length);
    const expires = Number(url.searchParams.get('expires'));
    const sig = url.searchParams.get('sig') || '';
    if (!ID_PATTERN.test(blobId) || url.searchParams.get('op') !== op || !Number.isSafeInteger(expires)) return { error: 'Bad address' };
    const wanted = Buffer.from(this.signature(op, blobId, expires));
    const given = Buffer.from(sig);
    if (wanted.length !== given.length || !crypto.timingSafeEqual(wanted, given)) return { error: 'Bad signature' };
    if (expires * 1000 < this.now()) return { error: 'Address expired' };
    const blob = this.blobs.get(blobId);
    if (!blob) return { error: 'No such blob', status: 404 };
    return { blob };
  }

  // PUT or GET on a blob address; answers true when the request was one.
  handle(req, res, url) {
    if (!url.pathname.startsWith(BLOB_PATH_PREFIX)) return false;
    if (req.method === 'PUT') this.put(req, res, url);
    else if (req.method === 'GET') this.get(req, res, url);
    else sendText(res, 405, 'Use PUT or GET');
    return true;
  }

  put(req, res, url) {
    const { blob, error, status } = this.verify(url, 'put');
    if (!blob) return sendText(res, status || 403, error);
    // One upload per address: a second PUT, even while the first is still arriving, is refused.
    if (blob.stored || blob.uploading) return sendText(res, 409, 'Blob already uploaded');
    const range = parseRange(req.headers['x-goog-content-length-range']);
    if (!range) return sendText(res, 400, 'x-goog-content-length-range must be "min,max"');
    const declared = req.headers['content-length'] === undefined ? null : Number(req.headers['content-length']);
    if (declared !== null && (declared < range.min || declared > range.max)) {
      res.setHeader('Connection', 'close');
      sendText(res, 400, 'Body size outside the allowed range');
      req.resume();
      return undefined;
    }
    this.putCount += 1;
    blob.uploading = true;
    const temp = `${this.fileOf(blob.id)}.${process.pid}.${crypto.randomUUID()}.part`;
    const out = fs.createWriteStream(temp, { mode: 0o600, highWaterMark: 4 * 1024 * 1024 });
    let size = 0;
    let refused = false;
    const refuse = (code, text) => {
      if (refused) return;
      refused = true;
      blob.uploading = false;
      out.destroy();
      fs.rmSync(temp, { force: true });
      res.setHeader('Connection', 'close');
      sendText(res, code, text);
    };
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > range.max) {
        refuse(400, 'Body size outside the allowed range');
        req.destroy();
      }
    });
    req.on('aborted', () => refuse(400, 'Upload aborted'));
    req.on('close', () => { if (!req.complete) refuse(400, 'Upload aborted'); });
    req.pipe(out);
    out.on('error', () => refuse(500, 'Could not store the blob'));
    out.on('finish', () => {
      if (refused) return;
      if (size < range.min) return refuse(400, 'Body size outside the allowed range');
      fs.renameSync(temp, this.fileOf(blob.id));
      blob.size = size;
      blob.stored = true;
      blob.uploading = false;
      // The next request gets a fresh connection. Once this answer has gone out, the kernel
      // treats the connection as interactive and delays its ACKs; an HTTP client that leaves
      // Nagle on (Qt's does) then holds the last small piece of the next body until the
      // delayed ACK fires, about 40 ms per upload on loopback.
      res.setHeader('Connection', 'close');
      sendText(res, 200, '');
      if (this.onUploaded) this.onUploaded(blob);
    });
    return undefined;
  }

  get(req, res, url) {
    const { blob, error, status } = this.verify(url, 'get');
    if (!blob) return sendText(res, status || 403, error);
    if (!blob.stored) return sendText(res, 404, 'Blob not uploaded');
    this.getCount += 1;
    this.activeGets += 1;
    this.maxConcurrentGets = Math.max(this.maxConcurrentGets, this.activeGets);
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      this.activeGets -= 1;
    };
    res.on('finish', finish);
    res.on('close', finish);
    const send = () => {
      if (done) return;
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': blob.size });
      fs.createReadStream(this.fileOf(blob.id), { highWaterMark: 1024 * 1024 }).on('error', () => res.destroy()).pipe(res);
    };
    if (this.getDelayMs > 0) setTimeout(send, this.getDelayMs);
    else send();
    return undefined;
  }

  // Test hook: flips every bit of one byte of a stored blob.
  flipByte(blobId, offset) {
    const blob = this.blobs.get(blobId);
    if (!blob || !blob.stored) throw new Error(`no stored blob ${blobId}`);
    if (!Number.isInteger(offset) || offset < 0 || offset >= blob.size) throw new Error('offset outside the blob');
    const fd = fs.openSync(this.fileOf(blobId), 'r+');
    try {
      const byte = Buffer.alloc(1);
      fs.readSync(fd, byte, 0, 1, offset);
      byte[0] ^= 0xff;
      fs.writeSync(fd, byte, 0, 1, offset);
    } finally {
      fs.closeSync(fd);
    }
  }

  stats() {
    return {
      activeGets: this.activeGets, maxConcurrentGets: this.maxConcurrentGets, getCount: this.getCount,
      putCount: this.putCount, getDelayMs: this.getDelayMs,
      blobs: [...this.blobs.values()].map((b) => ({
        blobId: b.id, type: b.type, conversationId: b.conversationId, attachmentId: b.attachmentId, size: b.size, stored: b.stored,
      })),
    };
  }
}

module.exports = { BlobStore, BLOB_PATH_PREFIX, MAX_BLOB_BYTES, ID_PATTERN };
