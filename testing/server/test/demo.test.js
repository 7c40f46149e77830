'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { demoPassword } = require('../server');

// The sign-in screen's rule (app/backend/utils/password.cpp): at least 8 UTF-16 units with an
// upper-case and a lower-case ASCII letter, a digit and one of !@#$%^&*(),.?":{}|<>
function signInScreenAccepts(password) {
  return password.length >= 8 && /[A-Z]/.test(password) && /[a-z]/.test(password) && /[0-9]/.test(password)
    && /[!@#$%^&*(),.?":{}|<>]/.test(password);
}

test('demo passwords pass the sign-in screen\'s rule and are printed as one word', () => {
  const seen = new Set();
  for (let i = 0; i < 2000; i++) {
    const password = demoPassword();
    assert.ok(signInScreenAccepts(password), password);
    assert.match(password, /^\S{12}$/);
    seen.add(password);
  }
  // Made at random, not from a fixed list.
  assert.equal(seen.size, 2000);
});

test('the rule check itself refuses what the screen refuses', () => {
  for (const refused of ['Ab1@xyz', 'ab1@xyzw', 'AB1@XYZW', 'Abc@xyzw', 'Ab1cxyzw', 'A-b_1cxyzw']) {
    assert.equal(signInScreenAccepts(refused), false, refused);
  }
  assert.equal(signInScreenAccepts('Demo#pass1'), true);
});
