#!/usr/bin/env bash
# The messages screen's costs against their goals, each from a fresh run of the program under
# Xvfb: (a) opening a conversation and an incoming message, 100,000 against 10,000 messages;
# (b) reordering the list, 1,000 against 100 conversations; (c) scrolling the live list against
# the same list over fixed entries; (d) memory showing a 100,000-message conversation against
# signed in with nothing open; (e) the CPU of an untouched screen with ten messages waiting to be
# sent against none waiting; (f) the CPU of an untouched screen with a GIF just out of view against
# the same screen with a line of text there, in interleaved rounds (ROUNDS, 5 by default).
# Usage: bench/messages_screen.sh [path to messages_screen]
set -euo pipefail
probe="${1:-build/release/bench/messages_screen}"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
run() {
  HOME="$home" env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS \
    xvfb-run -a -s "-screen 0 1600x1000x24" "$probe" "$@" 2>/dev/null
}
value() { awk -v k="$1" '$1 == k { print $2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

small="$(run open 10000)"; large="$(run open 100000)"
echo "(a) open a conversation: 10,000 messages $(value open_ms <<<"$small") ms, 100,000 $(value open_ms <<<"$large") ms," \
     "ratio $(ratio "$(value open_ms <<<"$large")" "$(value open_ms <<<"$small")") (goal at most 1.5)"
echo "(a) incoming message, UI thread: 10,000 $(value incoming_ui_cpu_ms <<<"$small") ms, 100,000 $(value incoming_ui_cpu_ms <<<"$large") ms," \
     "ratio $(ratio "$(value incoming_ui_cpu_ms <<<"$large")" "$(value incoming_ui_cpu_ms <<<"$small")") (goal at most 1.5);" \
     "wall $(value incoming_wall_ms <<<"$small") / $(value incoming_wall_ms <<<"$large") ms," \
     "of which the write $(value incoming_commit_ms <<<"$small") / $(value incoming_commit_ms <<<"$large") ms"
few="$(run list 100)"; many="$(run list 1000)"
echo "(b) reorder the list: 100 conversations $(value reorder_wall_ms <<<"$few") ms, 1,000 $(value reorder_wall_ms <<<"$many") ms," \
     "ratio $(ratio "$(value reorder_wall_ms <<<"$many")" "$(value reorder_wall_ms <<<"$few")") (goal at most 1.5);" \
     "UI thread $(value reorder_ui_cpu_ms <<<"$few") / $(value reorder_ui_cpu_ms <<<"$many") ms;" \
     "of the wall clock the write $(value reorder_commit_ms <<<"$few") / $(value reorder_commit_ms <<<"$many") ms"
live="$(run scroll live)"; frozen="$(run scroll static)"
echo "(c) scrolling, 95th percentile frame: live list $(value scroll_p95_ms <<<"$live") ms, fixed entries $(value scroll_p95_ms <<<"$frozen") ms," \
     "ratio $(ratio "$(value scroll_p95_ms <<<"$live")" "$(value scroll_p95_ms <<<"$frozen")") (goal at most 1.5)"
waiting="$(run pending 10)"; none="$(run pending 0)"
echo "(e) untouched screen, whole program: ten messages waiting $(value cursor_still_process_cpu_percent <<<"$waiting") % of a core," \
     "none waiting $(value cursor_still_process_cpu_percent <<<"$none") % (goal at most 2), with the composer's cursor still;" \
     "with it blinking $(value composer_focused_process_cpu_percent <<<"$waiting") / $(value composer_focused_process_cpu_percent <<<"$none") %"
rounds="${ROUNDS:-5}"
near_all=""; none_all=""
for ((round = 1; round <= rounds; round++)); do
  near="$(run gif near)"; none="$(run gif none)"
  echo "(f) round $round (load $(cut -d' ' -f1 /proc/loadavg)): GIF just out of view $(value process_cpu_percent <<<"$near") % of a core," \
       "$(value frames_per_second <<<"$near") frames a second; a line of text there $(value process_cpu_percent <<<"$none") %," \
       "$(value frames_per_second <<<"$none") frames a second"
  near_all+="$(value process_cpu_percent <<<"$near") "; none_all+="$(value process_cpu_percent <<<"$none") "
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "(f) untouched screen, whole program, median of $rounds rounds: GIF just out of view $(median "$near_all") % of a core," \
     "a line of text there $(median "$none_all") %"
idle="$(run memory idle 100000)"; open="$(run memory open 100000)"
echo "(d) memory: idle RSS $(value rss_kb <<<"$idle") kB PSS $(value pss_kb <<<"$idle") kB;" \
     "100,000 messages open RSS $(value rss_kb <<<"$open") kB PSS $(value pss_kb <<<"$open") kB;" \
     "PSS ratio $(ratio "$(value pss_kb <<<"$open")" "$(value pss_kb <<<"$idle")") (goal at most 1.25)"
echo "largest mappings of the idle program (PSS):"
grep '^  ' <<<"$idle"
