#!/usr/bin/env bash
# Configures (once) and builds one flavour of the tree: debug, release, asan or tsan.
# Usage: scripts/build.sh <flavour> [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:?flavour: debug, release, asan or tsan}
shift
build_type=Debug
case "$flavour" in
  debug) sanitize="" ;;
  release) sanitize="" build_type=Release ;;
  asan) sanitize="address,undefined" ;;
  tsan) sanitize="thread" ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
dir="$root/build/$flavour"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DCONNECTOR_SANITIZE="$sanitize" \
    -DCONNECTOR_WARNINGS_AS_ERRORS=ON "$@"
elif ! grep -q '^CONNECTOR_WARNINGS_AS_ERRORS:BOOL=ON$' "$dir/CMakeCache.txt"; then
  # A folder configured before warnings became an option.
  cmake -S "$root" -B "$dir" -DCONNECTOR_WARNINGS_AS_ERRORS=ON "$@"
fi
cmake --build "$dir" -j "${CONNECTOR_JOBS:-$(nproc)}"
