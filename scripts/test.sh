#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
#   --sanitize   build and run it with AddressSanitizer and
#                UndefinedBehaviorSanitizer instead, in ./build-asan
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

sanitize=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    *) echo "usage: $0 [--sanitize]" >&2; exit 2 ;;
  esac
done

"$root/scripts/install-deps.sh"

if [ "$sanitize" -eq 1 ]; then
  build="${VELK_ASAN_BUILD_DIR:-$root/build-asan}"
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  VELK_BUILD_DIR="$build" "$root/scripts/build.sh" \
    -DVELK_BUILD_BENCHMARKS=OFF \
    "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
  # Qt keeps some allocations until exit on purpose; leaks are not judged here.
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
  build="${VELK_BUILD_DIR:-$root/build}"
  "$root/scripts/build.sh"
fi

cd "$build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$(nproc)" --timeout 300
