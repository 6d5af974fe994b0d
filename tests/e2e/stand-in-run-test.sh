#!/usr/bin/env bash
# scripts/stand-in-run.sh as a person or a CI runner starts it, confined by
# the test run:
#   - without a display it can show a window on, it runs headless, says so in
#     one line and ends by itself;
#   - SIGTERM or SIGINT sent to the script's own pid (not to its process
#     group) ends it with 143 or 130 and ends everything it started, during
#     the build as during the confined session.
#
#   stand-in-run-test.sh SOURCE_DIR BUILD_DIR
#
# The script runs from a copy of the checkout's layout whose set-up and build
# steps are stand-ins (BUILD_DIR is this test run's own, already built); the
# session is the real one, which the script confines again by itself.
set -uo pipefail
if [ "$#" -ne 2 ]; then
  echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
if [ "${VELK_CONFINED:-}" != 1 ]; then
  echo "runs a session with the product's ports and patterns: only confined" >&2
  exit 1
fi

scratch=$(mktemp -d)
# Every process the script starts inherits the marker.
marker="VELK_STAND_IN_RUN_TEST=$$-$(date +%s%N)"
script_pid=""

# The marked processes still running (zombies are gone in all but name).
marked() {
  local file pid state
  for file in $(grep -lzxF "$marker" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${file#/proc/}
    pid=${pid%/environ}
    read -r state 2>/dev/null <"/proc/$pid/stat" || continue
    state=${state##*) }
    case "${state%% *}" in Z | X) continue ;; esac
    echo "$pid"
  done
}
describe() {
  local pid
  for pid in "$@"; do
    printf '    %s %s\n' "$pid" "$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
  done
}
cleanup() {
  local pid
  [ -n "$script_pid" ] && kill -KILL "$script_pid" 2>/dev/null
  for pid in $(marked); do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/root/scripts"
cp "$source_dir/scripts/stand-in-run.sh" "$scratch/root/scripts/"
cat >"$scratch/root/scripts/install-deps.sh" <<'SH'
#!/bin/sh
exit 0
SH
cat >"$scratch/root/scripts/build.sh" <<'SH'
#!/bin/sh
# The build folder is built already; VELK_TEST_BUILD_HANGS plays a long build.
if [ -n "${VELK_TEST_BUILD_HANGS:-}" ]; then
  sleep 600 &
  wait
fi
SH
chmod +x "$scratch/root/scripts/"*.sh
ln -s "$source_dir/tests" "$scratch/root/tests"

# Jobs of their own: a signal meant for the script reaches only the script,
# and its SIGINT is not ignored as a background command's would be.
set -m

failures=0 case_failures=0
fail() {
  echo "FAIL $case_name: $*"
  case_failures=$((case_failures + 1))
}

# Waits up to $1 seconds for the script to end; true when it did.
await_exit() {
  local i
  for i in $(seq $(($1 * 10))); do
    kill -0 "$script_pid" 2>/dev/null || return 0
    grep -q "close the window" "$scratch/stdout" && return 1
    sleep 0.1
  done
  return 1
}

# Waits up to $1 seconds for a marked process whose command line holds $2.
await_process() {
  local i pid
  for i in $(seq $(($1 * 10))); do
    for pid in $(marked); do
      tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q -- "$2" && return 0
    done
    kill -0 "$script_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# case | DISPLAY ("-": unset) | signal (none: let it finish) | when | its exit status
cases="
finishes-on-forwarded-display|localhost:10.0|none|-|0
term-during-session|-|TERM|velk-gateway|143
int-during-session|:7|INT|velk-gateway|130
term-during-build|-|TERM|sleep 600|143
"
while IFS='|' read -r case_name display signal when expected; do
  [ -n "$case_name" ] || continue
  echo "--- $case_name"
  case_failures=0
  env_args=(-u VELK_CONFINED -u DISPLAY "$marker")
  [ "$display" != - ] && env_args+=("DISPLAY=$display")
  [ "$case_name" = term-during-build ] && env_args+=(VELK_TEST_BUILD_HANGS=1)
  VELK_BUILD_DIR="$build" env "${env_args[@]}" "$scratch/root/scripts/stand-in-run.sh" \
    >"$scratch/stdout" 2>"$scratch/stderr" </dev/null &
  script_pid=$!

  if [ "$signal" = none ]; then
    # A hang bound only: the session gives up on a run after 300 s by itself.
    if ! await_exit 420; then
      fail "the script did not end by itself"
    fi
  else
    if ! await_process 120 "$when"; then
      fail "no process running \"$when\" appeared"
    else
      kill "-$signal" "$script_pid"
      if ! await_exit 30; then
        fail "the script did not end within 30 s of SIG$signal"
      fi
    fi
  fi
  status=killed
  if kill -0 "$script_pid" 2>/dev/null; then
    kill -KILL "$script_pid" 2>/dev/null
    wait "$script_pid" 2>/dev/null
  else
    wait "$script_pid"
    status=$?
  fi
  script_pid=""
  [ "$status" = "$expected" ] || fail "exit status $status, expected $expected"

  left=$(marked)
  if [ -n "$left" ]; then
    fail "still running after the script ended:"
    describe $left
    for pid in $left; do kill -KILL "$pid" 2>/dev/null; done
  fi

  # Every case starts without a display to show a window on.
  if [ "$(grep -c "running headless" "$scratch/stdout")" != 1 ] \
    || ! head -1 "$scratch/stdout" | grep -q "running headless"; then
    fail "its first line, and only that one, must say that the run is headless"
  fi
  grep -q "close the window" "$scratch/stdout" && fail "it waits for a window to be closed"
  if [ "$case_failures" = 0 ]; then
    echo "  exit status $status, nothing it started left; it said: $(head -1 "$scratch/stdout")"
  else
    echo "  its output:"
    sed 's/^/    /' "$scratch/stdout" "$scratch/stderr" | tail -40
    failures=$((failures + case_failures))
  fi
done <<<"$cases"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
