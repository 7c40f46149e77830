#!/usr/bin/env node
// Whether node_modules holds exactly what package-lock.json locks: every locked package present
// at its place with the locked name and version, nothing else installed, and the lock made for
// the package.json beside it. Reads only the files on disk (no registry, no npm). Exit status 0
// when they match; otherwise 1, with the first difference on standard output.
//
//   node installed-matches-lock.js [DIR]   (DIR holds package.json, package-lock.json and node_modules; default: this script's)
'use strict';

const fs = require('fs');
const path = require('path');

// The fields of package.json that npm writes into the lock's root entry.
const ROOT_FIELDS = ['dependencies', 'devDependencies', 'optionalDependencies', 'peerDependencies'];

function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function sameFields(a, b) {
  return JSON.stringify(Object.entries(a || {}).sort()) === JSON.stringify(Object.entries(b || {}).sort());
}

// A locked optional package that npm leaves out on this machine (another operating system or CPU).
function skippedHere(entry) {
  const fits = (list, value) => !list || list.length === 0
    || (list.some((item) => !item.startsWith('!')) ? list.includes(value) : !list.includes('!' + value));
  return Boolean(entry.optional) && !(fits(entry.os, process.platform) && fits(entry.cpu, process.arch));
}

// The package folders under `dir` (a node_modules folder), as lock keys relative to `root`,
// with those under them.
function installedUnder(root, dir, out) {
  let names;
  try {
    names = fs.readdirSync(dir, { withFileTypes: true });
  } catch (error) {
    if (error.code === 'ENOENT') return out;
    throw error;
  }
  for (const name of names) {
    if (name.name.startsWith('.')) continue;
    const full = path.join(dir, name.name);
    if (name.name.startsWith('@') && name.isDirectory()) {
      for (const scoped of fs.readdirSync(full, { withFileTypes: true })) {
        if (scoped.name.startsWith('.')) continue;
        const pkg = path.join(full, scoped.name);
        out.push(path.relative(root, pkg).split(path.sep).join('/'));
        installedUnder(root, path.join(pkg, 'node_modules'), out);
      }
      continue;
    }
    if (!name.isDirectory() && !name.isSymbolicLink()) continue;
    out.push(path.relative(root, full).split(path.sep).join('/'));
    installedUnder(root, path.join(full, 'node_modules'), out);
  }
  return out;
}

// The first difference between node_modules and the lock, or null when there is none.
function difference(dir) {
  const manifest = readJson(path.join(dir, 'package.json'));
  let lock;
  try {
    lock = readJson(path.join(dir, 'package-lock.json'));
  } catch (error) {
    return `no readable package-lock.json (${error.message})`;
  }
  const packages = lock.packages;
  if (!packages || !packages['']) return 'package-lock.json has no package list (lockfileVersion 2 or later is needed)';
  for (const field of ROOT_FIELDS) {
    if (!sameFields(manifest[field], packages[''][field])) return `package.json's ${field} differ from package-lock.json's`;
  }
  for (const [key, entry] of Object.entries(packages)) {
    if (key === '' || !key.startsWith('node_modules/') && !key.includes('/node_modules/')) continue;
    const folder = path.join(dir, ...key.split('/'));
    let installed;
    try {
      installed = readJson(path.join(folder, 'package.json'));
    } catch (error) {
      if (skippedHere(entry)) continue;
      return `${key} is missing`;
    }
    if (entry.link) continue;
    const wantedName = entry.name || key.slice(key.lastIndexOf('node_modules/') + 'node_modules/'.length);
    if (installed.name !== wantedName) return `${key} holds ${installed.name}, ${wantedName} is locked`;
    if (installed.version !== entry.version) return `${key} is ${installed.version}, ${entry.version} is locked`;
  }
  for (const key of installedUnder(dir, path.join(dir, 'node_modules'), [])) {
    if (!packages[key]) return `${key} is installed but not locked`;
  }
  return null;
}

if (require.main === module) {
  const dir = path.resolve(process.argv[2] || __dirname);
  const found = difference(dir);
  if (found) {
    console.log(found);
    process.exit(1);
  }
}

module.exports = { difference };
