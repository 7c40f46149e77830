#!/usr/bin/env python3
"""scripts/run with 127.0.0.1:4000 taken: one line that says so (and how to go on), exit status 1,
before anything is installed or built."""
import os
import socket
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
try:
    holder.bind(("127.0.0.1", 4000))
    holder.listen(1)
except OSError:
    # Taken already: the case under test all the same.
    holder.close()

environment = {k: v for k, v in os.environ.items() if k != "POC_URL"}
started = time.monotonic()
try:
    run = subprocess.run([os.path.join(root, "scripts", "run")], cwd=root, env=environment, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60)
except subprocess.TimeoutExpired:
    print("FAIL: scripts/run did not stop within 60 s (it went on to install or build)")
    sys.exit(1)
elapsed = time.monotonic() - started
output = (run.stdout + run.stderr).strip()
failures = []
if run.returncode != 1:
    failures.append(f"exit status {run.returncode}, expected 1")
if "\n" in output:
    failures.append("more than one line")
for needed in ("127.0.0.1:4000 is in use", "POC_URL=http://127.0.0.1:4000"):
    if needed not in output:
        failures.append(f"no '{needed}'")
print(f"scripts/run said in {elapsed:.1f} s: {output}")
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
