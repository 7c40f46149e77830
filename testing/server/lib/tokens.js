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
    const expected = crypto.createHmac('sha256', this.secret).update(`${header}.${payload}`).digest();
    let given;
    try {
      given = Buffer.from(signature, 'base64url');
    } catch {
      return null;
    }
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

function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const hash = crypto.scryptSync(password, salt, SCRYPT_KEYLEN);
  return `scrypt$${salt.toString('base64')}$${hash.toString('base64')}`;
}

function verifyPassword(password, stored) {
  if (typeof password !== 'string' || typeof stored !== 'string') return false;
  const [scheme, saltB64, hashB64] = stored.split('$');
  if (scheme !== 'scrypt' || !saltB64 || !hashB64) return false;
  const expected = Buffer.from(hashB64, 'base64');
  const actual = crypto.scryptSync(password, Buffer.from(saltB64, 'base64'), expected.length);
  return crypto.timingSafeEqual(actual, expected);
}

module.exports = { TokenIssuer, hashPassword, verifyPassword };
