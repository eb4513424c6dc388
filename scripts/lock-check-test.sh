#!/usr/bin/env bash
# Checks scripts/lock-check.sh itself on files it makes: each bare standard lock is named by file
# and line and fails the check, the foundation's wrapper passes, and the two exempt folders stay
# exempt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "lock-check-test: $*" >&2; exit 1; }

cat >"$work/bare.cpp" <<'CPP'
#include <mutex>
std::mutex bare;
void f() { std::lock_guard<std::mutex> lock(bare); }
std::condition_variable_any any;
std::scoped_lock<std::mutex> *scoped;
CPP
cat >"$work/wrapped.cpp" <<'CPP'
#include "foundation/core/sync/mutex.hpp"
foundation::core::sync::Mutex mutex;
int value FOUNDATION_GUARDED_BY(mutex) = 0;
void f() { foundation::core::sync::LockGuard lock(mutex); ++value; }
CPP

if out=$("$root/scripts/lock-check.sh" "$work/bare.cpp" 2>&1); then
  fail "bare locks passed: $out"
fi
for line in 2 3 4 5; do
  grep -q "^$work/bare.cpp:$line:" <<<"$out" || fail "line $line not named: $out"
done
grep -q "^$work/bare.cpp:1:" <<<"$out" && fail "the include line was named: $out"
grep -q "4 bare standard lock(s)" <<<"$out" || fail "wrong count: $out"

out=$("$root/scripts/lock-check.sh" "$work/wrapped.cpp" 2>&1) || fail "the wrapper was refused: $out"

# The exemptions are by path inside the tree: the wrapper's own folder and the framework.
for exempt in foundation/include/foundation/core/sync/mutex.hpp framework/src/ServiceRegistry.cpp; do
  if [ -f "$root/$exempt" ]; then
    out=$("$root/scripts/lock-check.sh" "$exempt" 2>&1) || fail "$exempt was not exempt: $out"
  fi
done
echo "lock-check-test: passed"
