#!/usr/bin/env bash
# Fuzzes for longer than the test run: every target (or those named) for <seconds> each, from a
# random seed. Findings stay in build/fuzz/long/<target>/ (crash-*, leak-*, timeout-*); once
# fixed, copy the input into fuzz/corpus/<target>/ as a regression seed.
# Usage: scripts/fuzz.sh [seconds per target, default 600] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" fuzz

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for corpus in "$root"/fuzz/corpus/*/; do
    targets+=("$(basename "$corpus")")
  done
fi
status=0
for target in "${targets[@]}"; do
  echo "=== $target: $seconds s"
  if ! bash "$root/fuzz/run.sh" "$root/build/fuzz/fuzz/$target" "$root/fuzz/corpus/$target" \
      "$root/build/fuzz/long/$target" -seed=0 -max_total_time="$seconds"; then
    echo "=== $target found something: see build/fuzz/long/$target/"
    status=1
  fi
done
exit $status
