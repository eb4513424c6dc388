#!/usr/bin/env bash
# Builds the example host and the bundles it loads (Debug, in build/debug), nothing else, and
# runs it; its arguments go to the host (--help lists them). scripts/build.sh debug builds the
# rest: the tests, the other examples and the benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" debug --target connector_example_host
"$root/build/debug/examples/host/connector_example_host" "$@"
