#!/bin/sh
# check-duplicate-symbols.sh NM ARCHIVE STAMP
# Fails when two members of a static library define the same strong symbol
# (an ODR violation the linker would settle silently, by archive order);
# otherwise touches STAMP. Weak and unique symbols (inline functions,
# templates, vtables) may repeat.
set -u
nm_program=$1 archive=$2 stamp=$3
symbols=$("$nm_program" --defined-only --extern-only "$archive") || {
  echo "error: $nm_program could not read $archive" >&2
  exit 1
}
twice=$(printf '%s\n' "$symbols" | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort | uniq -d)
if [ -n "$twice" ]; then
  echo "error: $(basename "$archive"): defined by more than one of its objects:" >&2
  printf '%s\n' "$twice" | { c++filt 2>/dev/null || cat; } | sed 's/^/  /' >&2
  exit 1
fi
touch "$stamp"
