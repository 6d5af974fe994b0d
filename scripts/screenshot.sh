#!/usr/bin/env bash
# Writes a PNG of the VELK Diags window in a scripted state, for people to
# look at. The window is rendered offscreen (no display server needed) and
# the checks are played by scripted stand-ins: nothing reaches the network.
#
#   scripts/screenshot.sh [--state mixed|fresh|running-all] [--out FILE] [--size WIDTHxHEIGHT] [--tool PATH]
#
# mixed (the default): some checks passed, some failed with their detail,
# one skipped, one still running, one log open. fresh: just after launch.
# running-all: half-way through "Run All".
# The PNG goes to <build>/screenshots/<state>.png unless --out says otherwise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELK_BUILD_DIR:-$root/build}"
tool=""
state="mixed"
out=""
size="860x680"

while [ "$#" -gt 0 ]; do
  case "$1" in
    --state) state="${2:?--state needs a value}"; shift 2 ;;
    --out) out="${2:?--out needs a value}"; shift 2 ;;
    --size) size="${2:?--size needs a value}"; shift 2 ;;
    --tool) tool="${2:?--tool needs a value}"; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "screenshot.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done

if [ -z "$tool" ]; then
  tool="$build/tools/velk-diags-screenshot"
  if [ ! -x "$tool" ]; then
    "$root/scripts/install-deps.sh"
    "$root/scripts/build.sh"
  fi
fi
if [ ! -x "$tool" ]; then
  echo "screenshot.sh: no screenshot tool at $tool" >&2
  exit 1
fi
[ -n "$out" ] || out="$build/screenshots/$state.png"

QT_QPA_PLATFORM=offscreen "$tool" --state "$state" --out "$out" --size "$size"

# A PNG starts with its 8-byte signature.
if [ "$(head -c 8 "$out" | od -An -tx1 | tr -d ' \n')" != "89504e470d0a1a0a" ]; then
  echo "screenshot.sh: $out is not a PNG" >&2
  exit 1
fi
