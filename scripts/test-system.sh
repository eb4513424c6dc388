#!/usr/bin/env bash
# Runs the whole suite against an installed CppMicroServices 3.8 instead of the bundled framework.
# Usage: scripts/test-system.sh [PREFIX]
# PREFIX is the install prefix of CppMicroServices (holding share/cppmicroservices3/cmake); without
# it, CONNECTOR_CPPMS_PREFIX, or else the prebuilt archive of the test fixtures beside the clone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
if [ $# -gt 0 ]; then
  export CONNECTOR_CPPMS_PREFIX="$1"
fi
echo "=== system build"
"$root/scripts/build.sh" system
echo "=== system tests"
ctest --test-dir "$root/build/system" --output-on-failure -j "${CONNECTOR_JOBS:-$(nproc)}"
