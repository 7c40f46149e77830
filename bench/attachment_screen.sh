#!/usr/bin/env bash
# Attachments on the messages screen against their goals, each from a fresh run under Xvfb:
# (a) scrolling 1,000 image and video messages against 1,000 texts (p95 frame time, memory);
# (b) a 500-page PDF from the tap to its first painted page; (c) a voice note from the click to
# playback. Usage: bench/attachment_screen.sh [path to attachment_screen]
set -euo pipefail
probe="${1:-build/release/bench/attachment_screen}"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
run() {
  HOME="$home" env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS \
    xvfb-run -a -s "-screen 0 1600x1000x24" "$probe" "$@" 2>/dev/null
}
value() { awk -v k="$1" '$1 == k { print $2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

media="$(run scroll media)"; text="$(run scroll text)"
echo "(a) scrolling 1,000 messages, 95th percentile frame: media $(value scroll_p95_ms <<<"$media") ms, text $(value scroll_p95_ms <<<"$text") ms," \
     "ratio $(ratio "$(value scroll_p95_ms <<<"$media")" "$(value scroll_p95_ms <<<"$text")") (goal at most 1.5);" \
     "media RSS $(value rss_kb <<<"$media") kB, peak $(value peak_rss_kb <<<"$media") kB (goal under 300 MB);" \
     "text RSS $(value rss_kb <<<"$text") kB, peak $(value peak_rss_kb <<<"$text") kB"
pdf="$(run pdf 500)"
echo "(b) a $(value pdf_pages <<<"$pdf")-page PDF to its first painted page: $(value first_page_ms <<<"$pdf") ms, again after Close" \
     "$(value reopen_first_page_ms <<<"$pdf") ms; RSS $(value rss_before_kb <<<"$pdf") kB before, $(value rss_after_kb <<<"$pdf") kB with" \
     "the preview open, $(value rss_closed_kb <<<"$pdf") kB closed, $(value rss_reopened_kb <<<"$pdf") kB reopened"
voice="$(run voice)"
echo "(c) voice note from the click to playback: first $(value voice_first_start_ms <<<"$voice") ms (libmpv loads), then median" \
     "$(value voice_start_ms <<<"$voice") ms, at most $(value voice_start_max_ms <<<"$voice") ms"
