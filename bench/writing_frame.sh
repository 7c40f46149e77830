#!/usr/bin/env bash
# Writing in the conversation pane against its goals, each measurement from a fresh run of the
# program under Xvfb: a keystroke with a 10,000-character draft holding 20 mentions against an
# empty draft, and a send to my own bubble in a 100,000-message conversation against a
# 10,000-message one. The two sides of each comparison run in interleaved rounds (A, B, A, B, …;
# ROUNDS, 3 by default), so that a change of the machine's load falls on both; each round's ratio
# is printed and the median of the rounds' ratios is the figure.
# Usage: [ROUNDS=N] bench/writing_frame.sh [path to writing_frame]
set -euo pipefail
probe="${1:-build/release/bench/writing_frame}"
rounds="${ROUNDS:-3}"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
run() {
  HOME="$home" env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS \
    xvfb-run -a -s "-screen 0 1600x1000x24" "$probe" "$@" 2>/dev/null
}
value() { awk -v k="$1" '$1 == k { print $2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
keys=()
for ((round = 1; round <= rounds; ++round)); do
  empty="$(run keystroke empty)"; draft="$(run keystroke draft)"
  r="$(ratio "$(value keystroke_ms <<<"$draft")" "$(value keystroke_ms <<<"$empty")")"
  keys+=("$r")
  echo "keystroke to frame, round $round: empty draft $(value keystroke_ms <<<"$empty") ms (key handled in $(value key_handled_ms <<<"$empty") ms)," \
       "$(value draft_chars <<<"$draft") characters with $(value mentions <<<"$draft") mentions $(value keystroke_ms <<<"$draft") ms" \
       "(key handled in $(value key_handled_ms <<<"$draft") ms), ratio $r; load $(cut -d' ' -f1 /proc/loadavg)"
done
echo "keystroke to frame: median ratio $(printf '%s\n' "${keys[@]}" | median) (goal at most 1.5)"
sends=()
for ((round = 1; round <= rounds; ++round)); do
  small="$(run send 10000)"; large="$(run send 100000)"
  r="$(ratio "$(value send_ms <<<"$large")" "$(value send_ms <<<"$small")")"
  sends+=("$r")
  echo "send to own bubble, round $round: 10,000 messages $(value send_ms <<<"$small") ms, 100,000 $(value send_ms <<<"$large") ms," \
       "ratio $r; load $(cut -d' ' -f1 /proc/loadavg)"
done
echo "send to own bubble: median ratio $(printf '%s\n' "${sends[@]}" | median) (goal at most 1.5)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
