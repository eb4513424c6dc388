#!/usr/bin/env bash
# Configures (once) and builds one flavour of the tree: debug, release, asan, tsan, clang, system
# or fuzz; everything, or only the targets named with --target (and what they need).
# Usage: scripts/build.sh <flavour> [--target <name>]... [extra cmake arguments...]
# system builds against an installed CppMicroServices 3.8: the prefix in CONNECTOR_CPPMS_PREFIX,
# or else the prebuilt one of the test fixtures, unpacked into build/system once.
# clang builds Debug by clang 14 (CXX picks another clang), where the thread-safety analysis
# checks every lock rule the code declares.
# fuzz builds the libFuzzer targets with AddressSanitizer+UBSan by clang 14 (CXX picks another
# clang), without unit tests or benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:?flavour: debug, release, asan, tsan, clang, system or fuzz}
shift
dir="$root/build/$flavour"
build_type=Debug
framework=()
targets=()
while [ "${1:-}" = --target ]; do
  targets+=(--target "${2:?--target needs a target name}")
  shift 2
done
case "$flavour" in
  debug) sanitize="" ;;
  release) sanitize="" build_type=Release ;;
  asan) sanitize="address,undefined" ;;
  tsan) sanitize="thread" ;;
  clang) sanitize="" framework=(-DCMAKE_CXX_COMPILER="${CXX:-clang++-14}") ;;
  fuzz)
    sanitize="address,undefined" build_type=RelWithDebInfo
    if [ ${#targets[@]} -eq 0 ]; then
      targets=(--target connector_fuzzers)
    fi
    framework=(-DCONNECTOR_FUZZ=ON -DCONNECTOR_BUILD_TESTS=OFF -DCONNECTOR_BUILD_BENCHMARKS=OFF
               -DCMAKE_CXX_COMPILER="${CXX:-clang++-14}")
    ;;
  system)
    sanitize=""
    prefix=${CONNECTOR_CPPMS_PREFIX:-}
    if [ -z "$prefix" ]; then
      tarball=${CONNECTOR_CPPMS_TARBALL:-$root/../shared/cppmicroservices/cppmicroservices-3.8.12-debian12-x86_64.tar.gz}
      prefix="$dir/cppms-install"
      if [ ! -f "$prefix/.unpacked" ]; then
        if [ ! -f "$tarball" ]; then
          echo "system: no CppMicroServices prefix (CONNECTOR_CPPMS_PREFIX) and no archive at $tarball" >&2
          exit 2
        fi
        rm -rf "$prefix"
        mkdir -p "$dir"
        tar xzf "$tarball" -C "$dir"
        touch "$prefix/.unpacked"
      fi
    fi
    if [ ! -d "$prefix" ]; then
      echo "system: CppMicroServices prefix $prefix is not a directory" >&2
      exit 2
    fi
    prefix=$(cd "$prefix" && pwd)
    # The benchmarks are measured in release; against the real framework they only cost CI time.
    framework=(-DCONNECTOR_FRAMEWORK=system "-DCMAKE_PREFIX_PATH=$prefix" -DCONNECTOR_BUILD_BENCHMARKS=OFF)
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "CMAKE_PREFIX_PATH:UNINITIALIZED=$prefix" "$dir/CMakeCache.txt"; then
      echo "system: $dir was configured with another CppMicroServices prefix; remove it to use $prefix" >&2
      exit 2
    fi
    ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DCONNECTOR_SANITIZE="$sanitize" \
    -DCONNECTOR_WARNINGS_AS_ERRORS=ON "${framework[@]}" "$@"
elif ! grep -q '^CONNECTOR_WARNINGS_AS_ERRORS:BOOL=ON$' "$dir/CMakeCache.txt"; then
  # A folder configured before warnings became an option.
  cmake -S "$root" -B "$dir" -DCONNECTOR_WARNINGS_AS_ERRORS=ON "$@"
fi
cmake --build "$dir" -j "${CONNECTOR_JOBS:-$(nproc)}" "${targets[@]}"
