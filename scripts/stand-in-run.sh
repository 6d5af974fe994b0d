#!/usr/bin/env bash
# Builds VELK Diags and the stand-in stack, then runs a whole "Run All" you can
# watch: the app, installed beside the stand-in gateway, starts the stand-in
# gateway, the test SFU and the stand-in voice agent itself, on its own ports
# 8741, 7880 and 8081, confined to PID, network and mount namespaces of its
# own (no outside host is reachable there, so the cloud checks fail and every
# local check passes; nothing outside is ended, nothing inside outlives it).
# The window opens on $DISPLAY (a private Xvfb when there is none); close it
# to end the session.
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

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

keep=1
if [ -z "$out" ]; then
  out="$(mktemp -d)"
  keep=0
fi
args=(--prefix "$build/tests/e2e/stand-in" --out "$out" "${watch[@]}")
[ -n "$screenshot" ] && args+=(--screenshot "$screenshot")

status=0
"$root/tests/e2e/stand-in-session.sh" "${args[@]}" || status=$?
grep '^| ' "$out/report.md" 2>/dev/null || true
[ -n "$screenshot" ] && [ -s "$screenshot" ] && echo "Screenshot: $screenshot"
if [ "$keep" = 1 ]; then
  echo "Session files: $out"
else
  rm -rf "$out"
fi
exit "$status"
