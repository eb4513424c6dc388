#!/usr/bin/env bash
# Checks the formatting, then runs the whole suite in five builds (Debug, Release, AddressSanitizer+UBSan, ThreadSanitizer,
# clang 14 Debug with the thread-safety analysis), then the fuzz targets for a fixed number of runs each (clang 14, libFuzzer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage="Usage: scripts/test.sh [--help]

Installs the packages the build needs (scripts/install-deps.sh), checks the formatting, then
builds and tests six flavours in turn: debug, release, asan (AddressSanitizer and UBSan), tsan
(ThreadSanitizer), clang (clang 14 with the thread-safety analysis) and fuzz (each libFuzzer
target replays its corpus and fuzzes for a fixed number of runs). Each flavour builds in
build/<flavour>. This takes long: to build and test one flavour, run
  scripts/build.sh debug && ctest --test-dir build/debug --output-on-failure

Environment:
  CONNECTOR_JOBS  parallel compile jobs and tests (default: the number of processors)

Exit status: 0 when every check passed, non-zero when one failed, 2 for an unknown argument."
case "${1:-}" in
  "") ;;
  -h|--help) echo "$usage"; exit 0 ;;
  *) echo "scripts/test.sh: unknown argument '$1'" >&2; echo "$usage" >&2; exit 2 ;;
esac
"$root/scripts/install-deps.sh"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

status=0
echo "=== format"
if ! "$root/scripts/format-check.sh"; then
  echo "format: run scripts/format-check.sh --fix" >&2
  status=1
fi
for flavour in debug release asan tsan clang fuzz; do
  echo "=== $flavour build"
  "$root/scripts/build.sh" "$flavour"
  echo "=== $flavour tests"
  if ! ctest --test-dir "$root/build/$flavour" --output-on-failure -j "${CONNECTOR_JOBS:-$(nproc)}"; then
    status=1
  fi
done
exit $status
