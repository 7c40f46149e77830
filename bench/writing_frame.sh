#!/usr/bin/env bash
# Writing in the conversation pane against its goals, each from a fresh run of the program under
# Xvfb: a keystroke with a 10,000-character draft holding 20 mentions against an empty draft, and
# a send to my own bubble in a 100,000-message conversation against a 10,000-message one.
# Usage: bench/writing_frame.sh [path to writing_frame]
set -euo pipefail
probe="${1:-build/release/bench/writing_frame}"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
run() {
  HOME="$home" env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS \
    xvfb-run -a -s "-screen 0 1600x1000x24" "$probe" "$@" 2>/dev/null
}
value() { awk -v k="$1" '$1 == k { print $2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
empty="$(run keystroke empty)"; draft="$(run keystroke draft)"
echo "keystroke to frame: empty draft $(value keystroke_ms <<<"$empty") ms," \
     "$(value draft_chars <<<"$draft") characters with $(value mentions <<<"$draft") mentions $(value keystroke_ms <<<"$draft") ms," \
     "ratio $(ratio "$(value keystroke_ms <<<"$draft")" "$(value keystroke_ms <<<"$empty")") (goal at most 1.5)"
small="$(run send 10000)"; large="$(run send 100000)"
echo "send to own bubble: 10,000 messages $(value send_ms <<<"$small") ms, 100,000 $(value send_ms <<<"$large") ms," \
     "ratio $(ratio "$(value send_ms <<<"$large")" "$(value send_ms <<<"$small")") (goal at most 1.5)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
