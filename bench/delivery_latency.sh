#!/usr/bin/env bash
# Delivery between a window and a peer (bench/delivery_latency.cpp), one run as the machine is and
# one with 16 busy loops beside it, each with the date and the load average before it.
# Usage: bench/delivery_latency.sh [path to delivery_latency] [messages]
set -euo pipefail
program="${1:-build/release/bench/delivery_latency}"
messages="${2:-30}"
for burners in 0 16; do
  echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $burners busy loops; uptime: $(uptime)"
  "$program" "$messages" --burners "$burners"
done
