#!/bin/sh
# build-number-test.sh CMAKE BUILDINFO_SCRIPT TEMPLATE
# The build number the build stamps: the commit count of a checkout, a
# release build's own number when one is given, "0" without a checkout; and
# a number that could break the header is refused.
set -u
cmake_program=$1 script=$2 template=$3
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# stamp SOURCE_DIR [NUMBER]: the build number written into the header.
stamp() {
  rm -f "$work/BuildInfo.h"
  "$cmake_program" -DTEMPLATE="$template" -DOUTPUT="$work/BuildInfo.h" -DSOURCE_DIR="$1" \
    -DPROJECT_VERSION=0.1.0 -DVELK_CHECKOUT_ROOT=/nowhere -DVELK_BUILD_NUMBER="${2:-}" -P "$script" >/dev/null 2>&1 || return 1
  sed -n 's/.*build\[\] = "\(.*\)";/\1/p' "$work/BuildInfo.h"
}

mkdir "$work/plain"
[ "$(stamp "$work/plain")" = 0 ] || fail "a folder without git gave \"$(stamp "$work/plain")\", not 0"
[ "$(stamp "$work/plain" 4711)" = 4711 ] || fail "a release number was not taken"
stamp "$work/plain" '1"; int x; //' >/dev/null && fail "a number with quotes was written"

if command -v git >/dev/null; then
  mkdir "$work/checkout"
  (
    cd "$work/checkout" && git init -q . && git config user.email t@example.invalid && git config user.name t &&
      for n in 1 2 3; do echo "$n" >file && git add file && git commit -qm "commit $n" || exit 1; done
  ) || { echo "cannot make a checkout" >&2; exit 1; }
  [ "$(stamp "$work/checkout")" = 3 ] || fail "a checkout of 3 commits gave \"$(stamp "$work/checkout")\""
  [ "$(stamp "$work/checkout" 12)" = 12 ] || fail "a release number did not win over the count"
else
  echo "git missing: the commit count is not checked"
fi

[ "$failures" -eq 0 ] && echo "build number: all cases behave"
exit "$failures"
