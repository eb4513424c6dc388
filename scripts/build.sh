#!/usr/bin/env bash
# Configures (once) and builds one flavour of the tree: debug, asan or tsan.
# Usage: scripts/build.sh <flavour> [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:?flavour: debug, asan or tsan}
shift
case "$flavour" in
  debug) sanitize="" ;;
  asan) sanitize="address,undefined" ;;
  tsan) sanitize="thread" ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
dir="$root/build/$flavour"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCONNECTOR_SANITIZE="$sanitize" "$@"
fi
cmake --build "$dir" -j "${CONNECTOR_JOBS:-$(nproc)}"
