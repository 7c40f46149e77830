#!/usr/bin/env bash
# Start-up to first frame of the application's window against a bare Qt Quick window started the
# same way, under Xvfb. Usage: bench/first_frame.sh [path to first_frame] [runs]
set -euo pipefail
probe="${1:-build/release/bench/first_frame}"
runs="${2:-15}"
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# The whole start-up keeps its preferences and keys under HOME: a home of its own, and no session bus.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
# (Unset, not empty: Qt keeps no shader or QML cache under an empty XDG_CACHE_HOME.)
HOME="$home" env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS \
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  probe="$1"; runs="$2"
  "$probe" bare >/dev/null; "$probe" app >/dev/null; "$probe" program >/dev/null   # warm the file cache
  for i in $(seq "$runs"); do "$probe" bare; done > /tmp/first_frame_bare.$$
  for i in $(seq "$runs"); do "$probe" app; done > /tmp/first_frame_app.$$
  for i in $(seq "$runs"); do "$probe" program; done > /tmp/first_frame_program.$$
  echo "$$"
' _ "$probe" "$runs" > /tmp/first_frame_pid
pid="$(cat /tmp/first_frame_pid)"
bare="$(median < /tmp/first_frame_bare.$pid)"
app="$(median < /tmp/first_frame_app.$pid)"
program="$(median < /tmp/first_frame_program.$pid)"
rm -f /tmp/first_frame_bare.$pid /tmp/first_frame_app.$pid /tmp/first_frame_program.$pid /tmp/first_frame_pid
echo "bare Qt Quick window: ${bare} ms (median of ${runs})"
echo "application window:   ${app} ms (median of ${runs})"
echo "whole start-up:       ${program} ms (median of ${runs})"
awk -v a="$app" -v p="$program" -v b="$bare" 'BEGIN { printf "ratio, root view: %.2f; ratio, whole start-up: %.2f (goal: at most 3)\n", a / b, p / b }'
