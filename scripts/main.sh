#!/usr/bin/env bash
# Builds everything and runs the example host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" debug
"$root/build/debug/examples/host/connector_example_host" "$@"
