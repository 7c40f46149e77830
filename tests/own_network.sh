#!/bin/sh
# Runs a command in a network namespace of its own, as the same user (mapped to root inside, so
# that the test may change the routes): only a loopback interface, brought up, and no route
# beyond it until the test adds one. TOLVIC_OWN_NETWORK=1 tells the test where it runs.
# Exits 77 (ctest's "skipped") on a machine that cannot make user and network namespaces.
set -eu
if ! unshare --user --map-root-user --net true 2>/dev/null; then
  echo "own_network.sh: this machine cannot make a user and network namespace (unshare -rn): skipped"
  exit 77
fi
if ! command -v ip >/dev/null 2>&1; then
  echo "own_network.sh: no ip command (iproute2, scripts/install-deps installs it): skipped"
  exit 77
fi
TOLVIC_OWN_NETWORK=1 exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec "$@"' own_network.sh "$@"
