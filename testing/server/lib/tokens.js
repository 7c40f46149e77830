'use strict';
// Bearer tokens in JWT form (HS256, signed with a secret made per run) and
// password hashes (scrypt).
const crypto = require('node:crypto');

const b64url = (buf) => Buffer.from(buf).toString('base64url');

class TokenIssuer {
  constructor({ accessLifetimeSec = 3600, refreshLifetimeSec = 30 * 24 * 3600, now = () => Date.now() } = {}) {
    this.secret = crypto.randomBytes(32);
    this.accessLifetimeSec = accessLifetimeSec;
    this.refreshLifetimeSec = refreshLifetimeSec;
    this.now = now;
    this.issued = new Map(); // jti -> { typ, sub, did, exp } of every token not yet past its exp
    this.expiredEarly = new Set(); // jti of tokens made to expire before their exp (tests)
  }

  nowSec() {
    return Math.floor(this.now() / 1000);
  }

  sign(claims, lifetimeSec) {
    const header = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
    const iat = this.nowSec();
    const jti = crypto.randomUUID();
    this.remember(jti, { typ: claims.typ, sub: claims.sub, did: claims.did ?? null, exp: iat + lifetimeSec });
    const payload = b64url(JSON.stringify({ ...claims, iat, exp: iat + lifetimeSec, jti }));
    const signature = b64url(crypto.createHmac('sha256', this.secret).update(`${header}.${payload}`).digest());
    return `${header}.${payload}.${signature}`;
  }

  // A pair for a user, and for one of the user's devices when deviceId is set; `version` is the
  // user's token version (see Store.isTokenCurrent). Lifetimes may be overridden (tests mint
  // expired tokens this way).
  issuePair(userId, deviceId, { version, accessLifetimeSec, refreshLifetimeSec } = {}) {
    if (!Number.isInteger(version)) throw new Error('a token pair needs the user\'s token version');
    const base = deviceId ? { sub: userId, did: deviceId, ver: version } : { sub: userId, ver: version };
    return {
      accessToken: this.sign({ ...base, typ: 'access' }, accessLifetimeSec ?? this.accessLifetimeSec),
      refreshToken: this.sign({ ...base, typ: 'refresh' }, refreshLifetimeSec ?? this.refreshLifetimeSec),
    };
  }

  remember(jti, entry) {
    const now = this.nowSec();
    for (const [id, known] of this.issued) {
      if (known.exp < now) {
        this.issued.delete(id);
        this.expiredEarly.delete(id);
      }
    }
    this.issued.set(jti, entry);
  }

  // Makes the user's access tokens issued so far (only those of `deviceId` when given, and the
  // refresh tokens too when `refresh`) count as expired from now on. Answers how many.
  expire({ userId, deviceId = null, refresh = false }) {
    const counts = { access: 0, refresh: 0 };
    for (const [jti, token] of this.issued) {
      if (token.sub !== userId || (deviceId !== null && token.did !== deviceId)) continue;
      if (token.typ === 'access' || (refresh && token.typ === 'refresh')) {
        this.expiredEarly.add(jti);
        counts[token.typ] += 1;
      }
    }
    return counts;
  }

  // Verifies the signature and form; answers { claims, expired } or null when
  // the token is not one of ours.
  verify(token, expectedType) {
    if (typeof token !== 'string') return null;
    const parts = token.split('.');
    if (parts.length !== 3) return null;
    const [header, payload, signature] = parts;
    // The signature must be exactly the one base64url text of the expected bytes: decoding first
    // would accept variants (padding, stray characters, other spare bits in the last character).
    const expected = Buffer.from(b64url(crypto.createHmac('sha256', this.secret).update(`${header}.${payload}`).digest()));
    const given = Buffer.from(signature);
    if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) return null;
    let claims;
    try {
      claims = JSON.parse(Buffer.from(payload, 'base64url').toString('utf8'));
    } catch {
      return null;
    }
    if (!claims || claims.typ !== expectedType || typeof claims.sub !== 'string' || typeof claims.exp !== 'number') {
      return null;
    }
    return { claims, expired: claims.exp <= this.nowSec() || this.expiredEarly.has(claims.jti) };
  }
}

const SCRYPT_KEYLEN = 32;
// Password hashes are worked out on the thread pool, at most this many at once, so that a burst
// of sign-ins neither stalls the event loop nor takes every pool thread from the blob files.
const MAX_CONCURRENT_HASHES = 2;

let running = 0;
const waiting = [];

// Runs `work` once one of the slots is free; a finished job hands its slot to the next in line.
async function limited(work) {
  if (running >= MAX_CONCURRENT_HASHES) await new Promise((resolve) => waiting.push(resolve));
  else running += 1;
  try {
    return await work();
  } finally {
    const next = waiting.shift();
    if (next) next();
    else running -= 1;
  }
}

const scrypt = (password, salt, keylen) => limited(() => new Promise((resolve, reject) => {
  crypto.scrypt(password, salt, keylen, (err, key) => (err ? reject(err) : resolve(key)));
}));

const encodeHash = (salt, hash) => `scrypt$${salt.toString('base64')}$${hash.toString('base64')}`;

// For seeding (the control interface and the demo users): blocks while it hashes.
function hashPasswordSync(password) {
  const salt = crypto.randomBytes(16);
  return encodeHash(salt, crypto.scryptSync(password, salt, SCRYPT_KEYLEN));
}

async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  return encodeHash(salt, await scrypt(password, salt, SCRYPT_KEYLEN));
}

function parseHash(stored) {
  if (typeof stored !== 'string') return null;
  const [scheme, saltB64, hashB64, ...rest] = stored.split('$');
  if (scheme !== 'scrypt' || !saltB64 || !hashB64 || rest.length) return null;
  const hash = Buffer.from(hashB64, 'base64');
  return hash.length === SCRYPT_KEYLEN ? { salt: Buffer.from(saltB64, 'base64'), hash } : null;
}

// Stands in for the hash of an account that has none (an unknown address, a user without a
// password), so that checking a password costs the same whether the account exists or not.
const STAND_IN = parseHash(hashPasswordSync(crypto.randomBytes(16).toString('base64')));

// Answers whether the password fits the stored hash; a missing or unreadable hash does the same
// work and answers false.
async function verifyPassword(password, stored) {
  const parsed = parseHash(stored);
  const { salt, hash } = parsed ?? STAND_IN;
  const actual = await scrypt(typeof password === 'string' ? password : '', salt, hash.length);
  return crypto.timingSafeEqual(actual, hash) && parsed !== null && typeof password === 'string';
}

module.exports = { TokenIssuer, hashPassword, hashPasswordSync, verifyPassword };
