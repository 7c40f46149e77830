'use strict';
// The local API server for the end-to-end tests, as a ctest fixture: "start" runs it in the
// background on a free port with its control interface and the demo company, and writes
// STATE_DIR/server.json ({port, pid, baseUrl, demoUsers: [{email, password}]}); "stop" ends it.
// A server whose stop never runs ends with the test run that started it (the fixture's parent):
// never after a fixed time, which a loaded machine's run can outlast.
//
//   node local_server_fixture.js start|stop STATE_DIR
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const SERVER = path.join(__dirname, '..', '..', 'testing', 'server', 'server.js');
const START_TIMEOUT_MS = 15000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function start(dir) {
  fs.mkdirSync(dir, { recursive: true });
  for (const name of ['port', 'server.json', 'server.log']) fs.rmSync(path.join(dir, name), { force: true });
  const log = fs.openSync(path.join(dir, 'server.log'), 'w');
  const child = spawn(process.execPath, [SERVER, '--port', '0', '--port-file', path.join(dir, 'port'), '--control', '--demo',
    '--exit-with-process', String(process.ppid)], { detached: true, stdio: ['ignore', log, log] });
  child.unref();
  const end = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    const text = fs.readFileSync(path.join(dir, 'server.log'), 'utf8');
    const users = [...text.matchAll(/demo user: (\S+)\s+password: (\S+)/g)].map((m) => ({ email: m[1], password: m[2] }));
    const port = fs.existsSync(path.join(dir, 'port')) ? Number(fs.readFileSync(path.join(dir, 'port'), 'utf8').trim()) : 0;
    if (port > 0 && users.length === 2) {
      const state = { port, pid: child.pid, baseUrl: `http://127.0.0.1:${port}`, demoUsers: users };
      fs.writeFileSync(path.join(dir, 'server.json'), JSON.stringify(state, null, 2));
      return;
    }
    if (!isAlive(child.pid) || Date.now() > end) {
      if (isAlive(child.pid)) process.kill(child.pid, 'SIGKILL');
      throw new Error(`the local API server did not start:\n${text}`);
    }
    await sleep(50);
  }
}

async function stop(dir) {
  const file = path.join(dir, 'server.json');
  if (!fs.existsSync(file)) return;
  const { pid } = JSON.parse(fs.readFileSync(file, 'utf8'));
  fs.rmSync(file, { force: true });
  if (!isAlive(pid)) return;
  process.kill(pid, 'SIGTERM');
  for (let i = 0; i < 100 && isAlive(pid); i++) await sleep(50);
  if (isAlive(pid)) process.kill(pid, 'SIGKILL');
}

const [command, dir] = process.argv.slice(2);
const actions = { start, stop };
if (!actions[command] || !dir) {
  process.stderr.write('usage: node local_server_fixture.js start|stop STATE_DIR\n');
  process.exit(2);
}
actions[command](path.resolve(dir)).catch((err) => {
  process.stderr.write(`${err.message}\n`);
  process.exit(1);
});
