#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# With "bench", also the load generator and the reference server of the benchmark command.
set -euo pipefail

packages=(
  build-essential cmake ninja-build g++ clang clang-14 libclang-rt-14-dev clang-format clang-format-14 clang-tidy-14
  libboost-dev libboost-log-dev libboost-locale-dev libboost-stacktrace-dev libboost-thread-dev
  libpoco-dev libssl-dev zlib1g-dev libgtest-dev libgmock-dev googletest libbenchmark-dev libspdlog-dev zip unzip binutils
  chromium libnss3-tools
)
# Node runs client.js's tests and drives Chromium in the install test. Node's own builds carry
# npm and conflict with Debian's npm package: ask only for what is missing as a command.
command -v node > /dev/null || packages+=(nodejs)
if [ "${1:-}" = bench ]; then
  packages+=(wrk nginx openssl curl python3)
  command -v npm > /dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
