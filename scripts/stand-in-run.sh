#!/usr/bin/env bash
# Builds VELK Diags and the stand-in stack, then runs a whole "Run All" you can
# watch: the app, installed beside the stand-in gateway, starts the stand-in
# gateway, the test SFU and the stand-in voice agent itself, on its own ports
# 8741, 7880 and 8081, confined to PID, network and mount namespaces of its
# own (no outside host is reachable there, so the cloud checks fail and every
# local check passes; nothing outside is ended, nothing inside outlives it).
# The window opens on $DISPLAY when it is a local display (":N" whose socket
# is there); close it to end the session. Without one the run is headless.
# SIGTERM or SIGINT ends the session and everything it started (exit status
# 143 or 130).
#
#   scripts/stand-in-run.sh [--screenshot FILE] [--out DIR] [--headless]
#
# --screenshot FILE   a PNG of the window once the run has finished
# --out DIR           keep what the session saw there: report.md, app.log, ...
#                     (default: a temporary folder, removed afterwards)
# --headless          no window on your display: Xvfb, and quit when done
# Needs root or unprivileged user namespaces.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELK_BUILD_DIR:-$root/build}"

screenshot="" out="" watch=(--watch)
while [ "$#" -gt 0 ]; do
  case "$1" in
    --screenshot) screenshot="$(realpath -m "$2")"; shift 2 ;;
    --out) out="$(realpath -m "$2")"; shift 2 ;;
    --headless) watch=(); shift ;;
    *) echo "usage: $0 [--screenshot FILE] [--out DIR] [--headless]" >&2; exit 2 ;;
  esac
done

# A window is shown only on a display the confinement can bind in: a local
# ":N" whose socket exists (not a forwarded one such as localhost:10.0).
local_display() {
  local number
  case "${DISPLAY:-}" in
    :[0-9]*) number=${DISPLAY#:}; number=${number%%.*} ;;
    *) return 1 ;;
  esac
  [ -S "/tmp/.X11-unix/X$number" ]
}
if [ "${#watch[@]}" -gt 0 ] && ! local_display; then
  echo "No local display to show the window on (DISPLAY=${DISPLAY:-unset}); running headless."
  watch=()
fi

# Each step runs as a child the script waits for, so that a signal is acted
# on at once (bash runs a trap only once a foreground command has ended).
step="" keep=1

# The process ids below $1, read from /proc.
descendants() {
  local -A children=()
  local stat line rest pid parent
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    pid=${line%% *}
    rest=${line##*) }
    parent=${rest#* }
    parent=${parent%% *}
    children[$parent]+=" $pid"
  done
  local queue=("$1") found=() child
  while [ "${#queue[@]}" -gt 0 ]; do
    for child in ${children[${queue[0]}]:-}; do
      found+=("$child")
      queue+=("$child")
    done
    queue=("${queue[@]:1}")
  done
  echo "${found[@]}"
}

running() {
  local state
  read -r state 2>/dev/null <"/proc/$1/stat" || return 1
  state=${state##*) }
  case "${state%% *}" in Z | X) return 1 ;; esac
}

# Ends the step and everything below it with the signal given, and waits
# until they are gone (a survivor of SIGTERM gets SIGKILL after 5 s). The
# confined session gets SIGKILL: the namespace's first process ignores
# SIGTERM, and once it is gone the kernel ends everything inside.
end_step() {
  local signal=$1 pids pid left tries
  [ -n "$step" ] || return 0
  pids=("$step" $(descendants "$step"))
  kill "-$signal" "${pids[@]}" 2>/dev/null || true
  wait "$step" 2>/dev/null || true
  for tries in $(seq 100); do
    left=()
    for pid in "${pids[@]}"; do
      if running "$pid"; then left+=("$pid"); fi
    done
    [ "${#left[@]}" -gt 0 ] || break
    if [ "$tries" = 100 ]; then kill -KILL "${left[@]}" 2>/dev/null || true; fi
    sleep 0.05
  done
  step=""
}

step_signal=TERM
stop() {
  trap '' TERM INT
  end_step "$step_signal"
  if [ "$keep" = 0 ] && [ -n "$out" ]; then rm -rf "$out"; fi
  exit "$1"
}
trap 'stop 143' TERM
trap 'stop 130' INT

run_step() {
  "$@" &
  step=$!
  local status=0
  wait "$step" || status=$?
  step=""
  return "$status"
}

run_step "$root/scripts/install-deps.sh"
run_step "$root/scripts/build.sh"

if [ -z "$out" ]; then
  keep=0
  out="$(mktemp -d)"
fi
args=(--prefix "$build/tests/e2e/stand-in" --out "$out" "${watch[@]}")
[ -n "$screenshot" ] && args+=(--screenshot "$screenshot")

status=0
step_signal=KILL
run_step "$root/tests/e2e/stand-in-session.sh" "${args[@]}" || status=$?
step_signal=TERM
grep '^| ' "$out/report.md" 2>/dev/null || true
[ -n "$screenshot" ] && [ -s "$screenshot" ] && echo "Screenshot: $screenshot"
if [ "$keep" = 1 ]; then
  echo "Session files: $out"
else
  rm -rf "$out"
fi
exit "$status"
