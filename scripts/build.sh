#!/usr/bin/env bash
# Configures (once) and builds one flavour of the tree: debug, asan, tsan or fuzz (libFuzzer
# targets with AddressSanitizer+UBSan, built by clang 14; no unit tests or benchmarks).
# Usage: scripts/build.sh <flavour> [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:?flavour: debug, asan, tsan or fuzz}
shift
options=()
case "$flavour" in
  debug) sanitize="" ;;
  asan) sanitize="address,undefined" ;;
  tsan) sanitize="thread" ;;
  fuzz)
    sanitize="address,undefined"
    options=(-DCONNECTOR_FUZZ=ON -DCONNECTOR_BUILD_TESTS=OFF -DCONNECTOR_BUILD_BENCHMARKS=OFF
             -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="${CXX:-clang++-14}")
    ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
dir="$root/build/$flavour"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCONNECTOR_SANITIZE="$sanitize" \
    "${options[@]}" "$@"
fi
cmake --build "$dir" -j "${CONNECTOR_JOBS:-$(nproc)}"
