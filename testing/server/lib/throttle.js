'use strict';
// Limits on guessing: failed sign-ins per account and per client address, password-reset codes
// asked for and wrong codes tried per account. Each limit counts events in a sliding window.
// Accounts are counted by their e-mail address as typed (trimmed, lower case), known or not, so
// that a limit answers alike for addresses that have no account.

// The defaults. The end-to-end tests sign many users in from one address, but only failed
// sign-ins count, so these stay far from what a test run needs; a server option changes them.
const DEFAULT_LIMITS = {
  loginFailuresPerAccount: 10, // failed sign-ins of one address ...
  loginFailuresPerClient: 100, // ... and from one client address ...
  loginWindowSec: 15 * 60, // ... within this many seconds
  resetCodesPerAccount: 5, // reset codes asked for one address ...
  resetMissesPerAccount: 5, // ... and wrong codes tried for it, across codes ...
  resetWindowSec: 60 * 60, // ... within this many seconds
};

// Checks a set of limits; answers the complete, validated set or throws with the reason.
function checkedLimits(limits = {}) {
  const out = { ...DEFAULT_LIMITS };
  for (const [name, value] of Object.entries(limits ?? {})) {
    if (value === undefined) continue;
    if (!(name in DEFAULT_LIMITS)) throw new Error(`unknown limit ${name}`);
    if (!Number.isInteger(value) || value <= 0) throw new Error(`${name} must be a positive integer`);
    out[name] = value;
  }
  return out;
}

const accountKey = (email) => (typeof email === 'string' ? email.trim().toLowerCase() : '');

// Counts events per key over the last `windowMs()` milliseconds.
class WindowCounter {
  constructor({ now, windowMs }) {
    this.now = now;
    this.windowMs = windowMs;
    this.events = new Map(); // key -> [time, ...], oldest first
  }

  live(key) {
    const times = this.events.get(key);
    if (!times) return [];
    const since = this.now() - this.windowMs();
    while (times.length && times[0] <= since) times.shift();
    if (!times.length) this.events.delete(key);
    return times;
  }

  count(key) {
    return this.live(key).length;
  }

  // Counts one event; answers a function that takes it back (once).
  add(key) {
    this.prune();
    const time = this.now();
    const times = this.live(key);
    times.push(time);
    this.events.set(key, times);
    let taken = false;
    return () => {
      if (taken) return;
      taken = true;
      const list = this.events.get(key);
      const index = list ? list.lastIndexOf(time) : -1;
      if (index >= 0) list.splice(index, 1);
      if (list && !list.length) this.events.delete(key);
    };
  }

  clear(key) {
    this.events.delete(key);
  }

  // Forgets keys whose events have all left the window (bounded memory under many addresses).
  prune() {
    if (this.events.size < 1024) return;
    for (const key of [...this.events.keys()]) this.live(key);
  }
}

class Throttle {
  constructor({ limits, now = () => Date.now() } = {}) {
    this.limits = checkedLimits(limits);
    const loginWindow = () => this.limits.loginWindowSec * 1000;
    const resetWindow = () => this.limits.resetWindowSec * 1000;
    this.loginByAccount = new WindowCounter({ now, windowMs: loginWindow });
    this.loginByClient = new WindowCounter({ now, windowMs: loginWindow });
    this.resetCodes = new WindowCounter({ now, windowMs: resetWindow });
    this.resetMisses = new WindowCounter({ now, windowMs: resetWindow });
  }

  configure(limits) {
    this.limits = checkedLimits({ ...this.limits, ...limits });
    return { ...this.limits };
  }

  reset() {
    for (const counter of [this.loginByAccount, this.loginByClient, this.resetCodes, this.resetMisses]) {
      counter.events.clear();
    }
  }

  // A sign-in attempt counts as failed until it succeeds (so that attempts running at the same
  // time cannot pass the limit together). Answers null when the limit is reached, else a
  // function to call when the attempt succeeds.
  beginSignIn(email, client) {
    const account = accountKey(email);
    if (this.loginByAccount.count(account) >= this.limits.loginFailuresPerAccount
        || this.loginByClient.count(client) >= this.limits.loginFailuresPerClient) {
      return null;
    }
    const undoAccount = this.loginByAccount.add(account);
    const undoClient = this.loginByClient.add(client);
    return () => { undoAccount(); undoClient(); };
  }

  // Whether another reset code may be made for the address; counts it when so.
  allowResetCode(email) {
    const account = accountKey(email);
    if (this.resetCodes.count(account) >= this.limits.resetCodesPerAccount) return false;
    this.resetCodes.add(account);
    return true;
  }

  // Whether a code may be tried for the address at all.
  mayTryResetCode(email) {
    return this.resetMisses.count(accountKey(email)) < this.limits.resetMissesPerAccount;
  }

  // Counts a wrong code; answers whether the address has now used up its allowance.
  missResetCode(email) {
    const account = accountKey(email);
    this.resetMisses.add(account);
    return this.resetMisses.count(account) >= this.limits.resetMissesPerAccount;
  }

  // A password set with a right code: the wrong codes tried before no longer count.
  resetDone(email) {
    this.resetMisses.clear(accountKey(email));
  }
}

module.exports = { Throttle, DEFAULT_LIMITS, checkedLimits, accountKey };
