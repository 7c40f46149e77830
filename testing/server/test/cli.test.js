'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadOperations } = require('../lib/documents');

const SERVER = path.join(__dirname, '..', 'server.js');

function waitFor(check, ms = 20000) {
  return new Promise((resolve, reject) => {
    const end = Date.now() + ms;
    const tick = () => {
      const value = check();
      if (value) return resolve(value);
      if (Date.now() > end) return reject(new Error('timed out'));
      setTimeout(tick, 20);
    };
    tick();
  });
}

test('--port 0 writes the chosen port; --demo serves two users with the printed passwords', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvic-server-'));
  const portFile = path.join(dir, 'port');
  const child = spawn(process.execPath, [SERVER, '--port', '0', '--port-file', portFile, '--demo'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  t.after(() => { child.kill('SIGTERM'); fs.rmSync(dir, { recursive: true, force: true }); });

  const port = Number(await waitFor(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim()));
  assert.ok(port > 0);
  await waitFor(() => /demo user: bob/.test(out));
  assert.match(out, new RegExp(`listening on http://127\\.0\\.0\\.1:${port}\\b`));
  const users = [...out.matchAll(/demo user: (\S+)\s+password: (\S+)/g)].map((m) => ({ email: m[1], password: m[2] }));
  assert.equal(users.length, 2);

  const query = loadOperations().get('LoginMutation');
  for (const u of users) {
    const res = await fetch(`http://127.0.0.1:${port}/graphql`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ operationName: null, variables: u, query }),
    });
    const body = await res.json();
    assert.equal(body.errors, undefined);
    assert.equal(body.data.login.userData.email, u.email);
  }
  // Without --control the control interface is off.
  assert.equal((await fetch(`http://127.0.0.1:${port}/__control/state`)).status, 404);

  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  child.kill('SIGTERM');
  assert.equal(await exited, 0);
});

test('--max-lifetime stops the server by itself', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvic-server-'));
  const started = Date.now();
  const child = spawn(process.execPath, [SERVER, '--port', '0', '--port-file', path.join(dir, 'port'), '--max-lifetime', '1'],
    { stdio: 'ignore' });
  const code = await new Promise((resolve) => child.once('exit', resolve));
  fs.rmSync(dir, { recursive: true, force: true });
  assert.equal(code, 0);
  assert.ok(Date.now() - started >= 900);
});

test('--exit-with-process stops the server once that process has ended, and not before', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvic-server-'));
  const watched = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
  const child = spawn(process.execPath, [SERVER, '--port', '0', '--port-file', path.join(dir, 'port'),
    '--exit-with-process', String(watched.pid)], { stdio: 'ignore' });
  let exited = false;
  const code = new Promise((resolve) => child.once('exit', (status) => { exited = true; resolve(status); }));
  while (!fs.existsSync(path.join(dir, 'port'))) await new Promise((resolve) => setTimeout(resolve, 20));
  // Several of the server's checks pass while the process lives.
  await new Promise((resolve) => setTimeout(resolve, 2500));
  assert.equal(exited, false);
  watched.kill('SIGKILL');
  assert.equal(await code, 0);
  fs.rmSync(dir, { recursive: true, force: true });
});

test('bad arguments stop the server with status 2', () => {
  const { spawnSync } = require('node:child_process');
  for (const args of [['--port', 'x'], ['--bogus'], ['--access-token-lifetime', '0'], ['--max-lifetime', '0'],
    ['--exit-with-process', '0'], ['--exit-with-process', 'x']]) {
    const result = spawnSync(process.execPath, [SERVER, ...args], { encoding: 'utf8' });
    assert.equal(result.status, 2, args.join(' '));
  }
});

test('--limit sets one limit on guessing, by name', () => {
  const { parseArgs } = require('../server');
  const opts = parseArgs(['--limit', 'loginFailuresPerClient=1000', '--limit', 'resetWindowSec=60']);
  assert.deepEqual(opts.limits, { loginFailuresPerClient: 1000, resetWindowSec: 60 });
  for (const bad of ['nope=3', 'loginWindowSec=0', 'loginWindowSec', 'resetCodesPerAccount=-1']) {
    assert.throws(() => parseArgs(['--limit', bad]), /limit|must/, bad);
  }
});
