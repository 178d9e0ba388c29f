#!/bin/bash
# Every writable variable the layers define is one that README.md names
# under "Process-wide state", and every name there is still defined: a
# request's state is a value its driver owns, and a global that slips in
# would carry one request's state into the next in a process that serves
# many. Constant tables (.rodata, .data.rel.ro) are no state and pass.
#
#   bash tests/process_wide_state_test.sh README LIBRARY...
set -euo pipefail
readme=$1
shift
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The names in the table of the README's section.
named=$(awk '/^## Process-wide state/ { inside = 1; next } /^## / { inside = 0 }
             inside && /^\| `/ { split($0, cell, "`"); print cell[2] }' "$readme" | sort -u)
[ -n "$named" ] || fail "README.md lists no process-wide state"

# Writable data of namespace kuv: .data and .bss sections, not .data.rel.ro,
# one name a line, without its namespaces: kuv::(anonymous namespace)::x is
# x. A function's static (kuv::f(int)::x) keeps its function's name.
writable=$(objdump -t "$@" 2>/dev/null | c++filt |
  awk '/ O / && (/ \.bss/ || / \.data/) && !/\.data\.rel\.ro/' |
  grep -o 'kuv::.*' | sed -E 's/\(anonymous namespace\):://g; s/^kuv:://' | grep -v '^guard variable' |
  sort -u || true)

while IFS= read -r name; do
  [ -n "$name" ] || continue
  if [[ $name == *"("* ]]; then
    fail "$name is a function's static: make it a value of the request"
  elif ! grep -qxF -- "$name" <<<"$named"; then
    fail "kuv::$name is writable state that README.md does not name under \"Process-wide state\""
  fi
done <<<"$writable"
while IFS= read -r name; do
  grep -qxF -- "$name" <<<"$writable" ||
    fail "README.md names $name under \"Process-wide state\", which no layer defines"
done <<<"$named"
exit $failed
