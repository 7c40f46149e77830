#!/usr/bin/env python3
"""scripts/install-deps and the local server's npm packages: it runs `npm ci` only when the
installed packages differ from the lock file (a package missing, another version, one not locked,
package.json changed since the lock, no node_modules at all), never when they match.

Runs a copy of the script beside a copy of testing/server's package files, with stand-ins first on
PATH: dpkg-query says every Debian package is installed, npm and apt-get only record their calls.
Nothing is installed or fetched."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
server = os.path.join(root, "testing", "server")
with open(os.path.join(server, "package-lock.json")) as f:
    lock = json.load(f)
locked = {key: entry for key, entry in lock["packages"].items() if key.startswith("node_modules/")}
assert locked, "the lock file locks no package"
first = sorted(locked)[0]


def write_package(folder, name, version):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "package.json"), "w") as f:
        json.dump({"name": name, "version": version}, f)


def install_locked(tree):
    for key, entry in locked.items():
        write_package(os.path.join(tree, *key.split("/")), entry.get("name", key.split("node_modules/")[-1]), entry["version"])


def missing(tree):
    shutil.rmtree(os.path.join(tree, *first.split("/")))


def other_version(tree):
    write_package(os.path.join(tree, *first.split("/")), first.split("node_modules/")[-1], "0.0.1-other")


def not_locked(tree):
    write_package(os.path.join(tree, "node_modules", "left-pad"), "left-pad", "1.3.0")


def manifest_changed(tree):
    path = os.path.join(tree, "package.json")
    with open(path) as f:
        manifest = json.load(f)
    manifest.setdefault("dependencies", {})["left-pad"] = "^1.3.0"
    with open(path, "w") as f:
        json.dump(manifest, f)


def nothing_installed(tree):
    shutil.rmtree(os.path.join(tree, "node_modules"))


# (case, change to the matching node_modules, whether npm ci must run)
cases = [
    ("every locked package at its version", None, False),
    (f"{first} missing", missing, True),
    (f"{first} at another version", other_version, True),
    ("a package installed that is not locked", not_locked, True),
    ("package.json changed since the lock", manifest_changed, True),
    ("no node_modules (a fresh machine)", nothing_installed, True),
]

failures = []
for name, change, wants_install in cases:
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "scripts"))
        shutil.copy2(os.path.join(root, "scripts", "install-deps"), os.path.join(work, "scripts"))
        tree = os.path.join(work, "testing", "server")
        os.makedirs(tree)
        for file in ("package.json", "package-lock.json", "installed-matches-lock.js"):
            shutil.copy2(os.path.join(server, file), tree)
        install_locked(tree)
        if change:
            change(tree)
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        calls = os.path.join(work, "calls")
        stand_ins = {tool: f'echo "{tool} $*" >>"{calls}"' for tool in ("npm", "apt-get")}
        stand_ins["dpkg-query"] = "echo 'install ok installed'"
        for tool, body in stand_ins.items():
            stand_in = os.path.join(bin_dir, tool)
            with open(stand_in, "w") as f:
                f.write(f"#!/bin/sh\n{body}\n")
            os.chmod(stand_in, 0o755)
        environment = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        run = subprocess.run([os.path.join(work, "scripts", "install-deps")], env=environment, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=120)
        recorded = []
        if os.path.exists(calls):
            with open(calls) as f:
                recorded = [line.strip() for line in f]
        npm_calls = [line for line in recorded if line.startswith("npm ")]
        said = (run.stdout + run.stderr).strip().splitlines()
        print(f"{name}: exit {run.returncode}, npm calls {npm_calls}, last line: {said[-1] if said else ''}")
        if run.returncode != 0:
            failures.append(f"{name}: exit status {run.returncode}: {run.stderr.strip()}")
        if any(line.startswith("apt-get ") for line in recorded):
            failures.append(f"{name}: apt-get ran although every Debian package reads as installed")
        if wants_install and npm_calls != ["npm ci --no-audit --no-fund --loglevel=error"]:
            failures.append(f"{name}: npm ci was not run once (npm calls: {npm_calls})")
        if not wants_install and npm_calls:
            failures.append(f"{name}: npm ran although the packages match the lock file: {npm_calls}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
