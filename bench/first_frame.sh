#!/usr/bin/env bash
# Start-up to first frame and idle memory of the application's window against a bare Qt Quick
# window started the same way, under Xvfb, in interleaved rounds (bare, root view, whole start-up,
# then again). Each run stays IDLE_MS after its first frame and reports its memory then. With a
# baseline directory (another build's bench/ directory, e.g. main's), each round runs the
# baseline's root view and whole start-up too, just before this build's, and the ratios of this
# build to the baseline are printed as well.
# Usage: bench/first_frame.sh [directory of first_frame and first_frame_bare] [rounds] [idle ms] [baseline directory]
set -euo pipefail
dir="${1:-build/release/bench}"
rounds="${2:-15}"
idle="${3:-1500}"
baseline="${4:-}"
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
# The whole start-up keeps its preferences and keys under HOME: a home of its own, and no session bus.
home="$(mktemp -d)"
out="$(mktemp -d)"
trap 'rm -rf "$home" "$out"' EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# (Unset, not empty: Qt keeps no shader or QML cache under an empty XDG_CACHE_HOME.)
HOME="$home" env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS \
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  dir="$1"; rounds="$2"; idle="$3"; out="$4"; baseline="$5"
  # Warm the file cache and the QML caches.
  "$dir/first_frame_bare" bare >/dev/null; "$dir/first_frame" app >/dev/null; "$dir/first_frame" program >/dev/null
  if [ -n "$baseline" ]; then "$baseline/first_frame" app >/dev/null; "$baseline/first_frame" program >/dev/null; fi
  for i in $(seq "$rounds"); do
    "$dir/first_frame_bare" bare --idle-ms "$idle" >> "$out/bare"
    for kind in app program; do
      if [ -n "$baseline" ]; then "$baseline/first_frame" "$kind" --idle-ms "$idle" >> "$out/baseline-$kind"; fi
      "$dir/first_frame" "$kind" --idle-ms "$idle" >> "$out/$kind"
    done
  done
' _ "$dir" "$rounds" "$idle" "$out" "$baseline"
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
column() { awk -v c="$2" '{ print $c }' "$out/$1" | median; }
printf "%-48s %9s %9s %9s %9s %8s\n" "median of $rounds interleaved rounds" "first ms" "RSS KiB" "PSS KiB" "USS KiB" "objects"
kinds="bare app program"
[ -n "$baseline" ] && kinds="bare baseline-app app baseline-program program"
for kind in $kinds; do
  case "$kind" in
    bare) name="bare Qt Quick window";;
    app) name="root view (sign-in screen)";;
    program) name="whole start-up to the sign-in screen";;
    baseline-app) name="baseline: root view";;
    baseline-program) name="baseline: whole start-up";;
  esac
  printf "%-48s %9s %9s %9s %9s %8s\n" "$name" "$(column $kind 1)" "$(column $kind 2)" "$(column $kind 3)" "$(column $kind 4)" "$(column $kind 5)"
done
# Ratios per round (each run against the bare window, or the baseline, of its round), then their
# median and range.
range() { sort -n | awk '{ a[NR] = $1 } END { printf "%.2f [%.2f-%.2f]", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2, a[1], a[NR] }'; }
ratios() {
  paste "$out/$1" "$out/$2" | awk '{ print $1 / $6, $3 / $8, $4 / $9, $2 / $7 }' > "$out/ratio"
  printf "%-48s first frame %s, PSS %s, USS %s, RSS %s\n" "$3" "$(awk '{ print $1 }' "$out/ratio" | range)" \
    "$(awk '{ print $2 }' "$out/ratio" | range)" "$(awk '{ print $3 }' "$out/ratio" | range)" "$(awk '{ print $4 }' "$out/ratio" | range)"
}
for kind in $kinds; do
  [ "$kind" = bare ] && continue
  ratios "$kind" bare "ratio to the bare window, $kind"
done
if [ -n "$baseline" ]; then
  ratios app baseline-app "ratio to the baseline, app"
  ratios program baseline-program "ratio to the baseline, program"
fi
