#!/usr/bin/env bash
# Installs the Debian packages the build, the app and the tests need, then the
# pinned npm packages of the Node test fixtures (tests/fixtures/package-lock.json)
# and of the room client's core (third_party/rtc-core/package-lock.json).
# Does nothing when they are all present already.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-websockets-dev
  qcoro-qt6-dev
  qt6-base-private-dev libxcb1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfontconfig-dev
  lsof xvfb xauth fonts-dejavu-core
  xdotool xclip x11-apps netpbm
  python3 curl
  iproute2 util-linux
  openssl ca-certificates
  protobuf-compiler libprotobuf-dev
)
# Node 20 or newer runs the test SFU and the stand-in voice agent.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
  else
    SUDO=
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)" -lt 20 ]; then
  echo "warning: the Node test fixtures need Node 20 or newer; found $(node --version 2>/dev/null || echo none)" >&2
fi

# The Node fixtures' packages, exactly as locked; only when node_modules is
# missing or older than the lock file.
FIXTURES="$ROOT/tests/fixtures"
if [ ! -d "$FIXTURES/node_modules" ] || [ "$FIXTURES/package-lock.json" -nt "$FIXTURES/node_modules" ]; then
  echo "Installing the Node test fixtures' packages (npm ci)"
  (cd "$FIXTURES" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$FIXTURES/node_modules"
fi

# The SFU client core: a native library shipped in an npm package, pinned by
# third_party/rtc-core/package-lock.json and loaded by the room client at run time.
RTC_CORE="$ROOT/third_party/rtc-core"
if [ ! -d "$RTC_CORE/node_modules" ] || [ "$RTC_CORE/package-lock.json" -nt "$RTC_CORE/node_modules" ]; then
  echo "Installing the room client core (npm ci in third_party/rtc-core)"
  (cd "$RTC_CORE" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$RTC_CORE/node_modules"
fi
