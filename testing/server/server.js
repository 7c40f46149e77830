#!/usr/bin/env node
'use strict';
// Local stand-in for the Tolvic API server, on 127.0.0.1 only.
//
//   node server.js [--port N] [--port-file PATH] [--control] [--demo [--demo-password TEXT]]
//                  [--access-token-lifetime SECONDS] [--refresh-token-lifetime SECONDS]
//                  [--exit-with-parent] [--exit-with-process PID] [--max-lifetime SECONDS]
//                  [--data-dir PATH] [--limit NAME=N ...]
//
// --port 0 picks a free port; --port-file receives the chosen port once the
// server listens. --control enables the test interface under /__control/.
// --demo adds a demo company with two users and prints their credentials.
// --exit-with-parent stops the server when its standard input closes (its parent died).
// --exit-with-process stops it once process PID has ended (the test run that started it).
// --max-lifetime stops it after that many seconds (a server left behind by a test run).
// --data-dir keeps uploaded blobs under PATH/blobs (else in a temporary directory removed at exit).
// --limit changes one limit on guessing (lib/throttle.js), e.g. --limit loginFailuresPerClient=1000.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { LocalApiServer } = require('./lib/app');
const { checkedLimits } = require('./lib/throttle');

function parseArgs(argv) {
  const opts = { port: 4000, portFile: null, control: false, demo: false, demoPassword: null,
    accessLifetimeSec: undefined, refreshLifetimeSec: undefined, limits: {} };
  const value = (i, flag) => {
    if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
    return argv[i + 1];
  };
  const seconds = (text, flag) => {
    const n = Number(text);
    if (!Number.isInteger(n) || n <= 0) throw new Error(`${flag} needs a positive number of seconds`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    switch (flag) {
      case '--port': {
        const n = Number(value(i, flag));
        if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error('--port needs a port number');
        opts.port = n; i++; break;
      }
      case '--port-file': opts.portFile = value(i, flag); i++; break;
      case '--control': opts.control = true; break;
      case '--demo': opts.demo = true; break;
      case '--exit-with-parent': opts.exitWithParent = true; break;
      case '--demo-password': opts.demoPassword = value(i, flag); i++; break;
      case '--access-token-lifetime': opts.accessLifetimeSec = seconds(value(i, flag), flag); i++; break;
      case '--refresh-token-lifetime': opts.refreshLifetimeSec = seconds(value(i, flag), flag); i++; break;
      case '--data-dir': opts.dataDir = value(i, flag); i++; break;
      case '--max-lifetime': opts.maxLifetimeSec = seconds(value(i, flag), flag); i++; break;
      case '--exit-with-process': {
        const pid = Number(value(i, flag));
        if (!Number.isInteger(pid) || pid <= 0) throw new Error('--exit-with-process needs a process id');
        opts.exitWithProcess = pid; i++; break;
      }
      case '--limit': {
        const match = /^(\w+)=(\d+)$/.exec(value(i, flag));
        if (!match) throw new Error('--limit needs NAME=N');
        opts.limits[match[1]] = Number(match[2]);
        checkedLimits(opts.limits);
        i++; break;
      }
      case '--help':
        process.stdout.write(fs.readFileSync(__filename, 'utf8').split('\n').slice(2, 17).map((l) => l.replace(/^\/\/ ?/, '')).join('\n') + '\n');
        process.exit(0);
        break;
      default: throw new Error(`unknown argument ${flag}`);
    }
  }
  return opts;
}

// A password the sign-in screen accepts (at least 8 characters with an upper-case and a
// lower-case letter, a digit and a symbol), made of characters that read unambiguously and
// survive a paste into a shell: 12 characters, each position drawn at random.
const DEMO_PASSWORD_SETS = ['ABCDEFGHJKLMNPQRSTUVWXYZ', 'abcdefghijkmnopqrstuvwxyz', '23456789', '@%.:'];
function demoPassword() {
  const all = DEMO_PASSWORD_SETS.join('');
  const pick = (set) => set[crypto.randomInt(set.length)];
  const chars = DEMO_PASSWORD_SETS.map(pick);
  while (chars.length < 12) chars.push(pick(all));
  for (let i = chars.length - 1; i > 0; i--) {
    const j = crypto.randomInt(i + 1);
    [chars[i], chars[j]] = [chars[j], chars[i]];
  }
  return chars.join('');
}

// A demo company with two users; passwords are made per run unless given.
function addDemo(store, password) {
  const company = store.addCompany({ name: 'Tolvic Demo', organizationId: null });
  const users = [
    { email: 'alice@demo.tolvic.test', firstName: 'Alice', lastName: 'Demo' },
    { email: 'bob@demo.tolvic.test', firstName: 'Bob', lastName: 'Demo' },
  ].map((u) => ({ ...u, password: password || demoPassword() }));
  for (const u of users) store.addUser({ ...u, companyId: company.id });
  return users;
}

function writePortFile(file, port) {
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, `${port}\n`);
  fs.renameSync(tmp, file);
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`${err.message}\n`);
    process.exit(2);
  }
  const server = new LocalApiServer({
    control: opts.control, accessLifetimeSec: opts.accessLifetimeSec, refreshLifetimeSec: opts.refreshLifetimeSec,
    dataDir: opts.dataDir ? path.resolve(opts.dataDir) : undefined, limits: opts.limits,
  });
  const demoUsers = opts.demo ? addDemo(server.store, opts.demoPassword) : [];
  const port = await server.listen(opts.port);
  if (opts.portFile) writePortFile(path.resolve(opts.portFile), port);
  process.stdout.write(`Local API server listening on ${server.baseUrl}\n`);
  process.stdout.write(`  tenant resolution: set POC_URL to ${server.baseUrl}\n`);
  if (opts.control) process.stdout.write('  control interface enabled under /__control/\n');
  for (const u of demoUsers) process.stdout.write(`  demo user: ${u.email}  password: ${u.password}\n`);

  const stop = () => server.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  if (opts.maxLifetimeSec) setTimeout(stop, opts.maxLifetimeSec * 1000).unref();
  if (opts.exitWithProcess) {
    const watch = setInterval(() => {
      try {
        process.kill(opts.exitWithProcess, 0);
      } catch (error) {
        if (error.code !== 'EPERM') {
          clearInterval(watch);
          stop();
        }
      }
    }, 1000);
    watch.unref();
  }
  if (opts.exitWithParent) {
    // A crashed test process never stops us; its closed pipe is the only sign.
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
  }
}

if (require.main === module) main();

module.exports = { parseArgs, addDemo, demoPassword };
