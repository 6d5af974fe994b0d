#!/bin/sh
# duplicate-symbols-test.sh CHECK CXX NM AR [CXXFLAGS…]
# The build's duplicate-symbol check against real archives compiled with the
# build's own compiler and flags: one function defined in two objects fails
# it (naming the function); inline functions, templates and a class with a
# vtable in two objects pass, as do two objects without a shared name.
set -u
check=$1 cxx=$2 nm_program=$3 ar_program=$4
shift 4
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cat >"$work/shared.h" <<'CPP'
inline int inlineTwice(int x) { return x * 3; }
template <typename T> T templateTwice(T x) { return x + 1; }
struct Shape { virtual ~Shape() = default; virtual int sides() const { return 0; } };
inline int useShared(int x) { Shape s; return inlineTwice(x) + templateTwice(x) + s.sides(); }
CPP
printf '#include "shared.h"\nint healthQuick(int x) { return useShared(x); }\n' >"$work/one.cpp"
printf '#include "shared.h"\nint healthQuick(int x) { return useShared(x) + 1; }\n' >"$work/two.cpp"
printf '#include "shared.h"\nint storeLook(int x) { return useShared(x) + 2; }\n' >"$work/three.cpp"
for name in one two three; do
  "$cxx" "$@" -std=c++20 -c "$work/$name.cpp" -o "$work/$name.o" || { echo "cannot compile $name.cpp" >&2; exit 1; }
done
"$ar_program" qc "$work/twice.a" "$work/one.o" "$work/two.o"
"$ar_program" qc "$work/once.a" "$work/one.o" "$work/three.o"

if "$check" "$nm_program" "$work/twice.a" "$work/twice.checked" 2>"$work/twice.err"; then
  fail "a function defined in two objects passed"
elif ! grep -q 'healthQuick(int)' "$work/twice.err"; then
  fail "the failure does not name the function: $(cat "$work/twice.err")"
fi
[ -e "$work/twice.checked" ] && fail "a failed check left its stamp"

"$check" "$nm_program" "$work/once.a" "$work/once.checked" 2>"$work/once.err" \
  || fail "inline functions, templates and vtables in two objects failed: $(cat "$work/once.err")"
[ -e "$work/once.checked" ] || fail "a passed check left no stamp"

"$check" "$nm_program" "$work/missing.a" "$work/missing.checked" 2>/dev/null && fail "a missing archive passed"

[ "$failures" -eq 0 ] && echo "duplicate-symbol check: all cases behave"
exit "$failures"
