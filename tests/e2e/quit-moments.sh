#!/usr/bin/env bash
# Quits the app at chosen moments of a stand-in "Run All" and looks again
# 10 s later: is every process the app had started still running, and does
# each service's log file hold what it wrote after the quit? The stand-ins
# write a line to standard output and error every 100 ms
# (VELK_STANDIN_TICK_MS). One confined stand-in session per moment
# (stand-in-session.sh --quit-during); prints a Markdown table.
#
#   quit-moments.sh [--prefix DIR] [--out DIR] [CHECK_ID...]
#
# Without check ids: the gateway start, the WebRTC stack, the SFU, readiness
# and room checks, the avatar start and the ports teardown. --prefix defaults
# to build/tests/e2e/stand-in; each session's folder is kept in --out
# (default: a new temporary folder).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
prefix="$root/build/tests/e2e/stand-in" out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --*) echo "quit-moments: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
moments=("$@")
if [ ${#moments[@]} -eq 0 ]; then
  moments=(gateway.start webrtc.stack webrtc.sfu_tcp webrtc.list_rooms webrtc.create_verify webrtc.client_join
           webrtc.agent_join webrtc.client_sequence webrtc.media_stats webrtc.text_message avatar.person_start
           ports.cleanup)
fi
[ -n "$out" ] || out="$(mktemp -d "${TMPDIR:-/tmp}/quit-moments.XXXXXX")"
mkdir -p "$out"

echo "| quit during (row seen) | children at the quit | still running 10 s later | gateway.log | livekit-server.log | voice-agent.log |"
echo "|---|---|---|---|---|---|"
status=0
for id in "${moments[@]}"; do
  session="$out/$id"
  rm -rf "$session"
  VELK_STANDIN_TICK_MS=100 "$here/stand-in-session.sh" --prefix "$prefix" --out "$session" --quit-during "$id" \
    >"$session.out" 2>&1
  check="$session/quit-check.txt"
  if [ ! -s "$check" ]; then
    echo "| $id | session failed: $(tail -1 "$session.out") | | | | |"
    status=1
    continue
  fi
  seen="$(sed -n 's/^quit during [^ ]* (\(.*\))$/\1/p' "$check")"
  children="$(grep -c '^child ' "$check")"
  alive="$(grep -c '^child [0-9]* alive' "$check")"
  gone="$(sed -n 's/^child \([0-9]*\) gone (at the quit: \(.*\))$/\1 \2;/p' "$check" | tr '\n' ' ')"
  cell() {
    local line
    line="$(grep "^log $1 " "$check")"
    if [ -z "$line" ]; then echo "no file"; return; fi
    # "log NAME ticks-after-quit N last MS writer PID"
    set -- $line
    local quit_ms
    quit_ms="$(sed -n 's/^quit at //p' "$check")"
    if [ "$6" = none ]; then
      echo "no line after the quit, writer ${8/none/gone}"
    elif [ "$8" = none ]; then
      echo "$4 lines after the quit, last $(( $6 - quit_ms )) ms after it, writer gone"
    else
      echo "$4 lines after the quit, last $(( $6 - quit_ms )) ms after it, writer $8 alive"
    fi
  }
  [ "$alive" = "$children" ] || status=1
  echo "| $id ($seen) | $children | $alive${gone:+ (gone: $gone)} | $(cell gateway.log) | $(cell livekit-server.log) | $(cell voice-agent.log) |"
done
echo
echo "sessions in $out"
exit "$status"
