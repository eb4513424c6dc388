#!/usr/bin/env bash
# Runs one fuzz target: replays every seed in <corpus>, then fuzzes from a fixed seed. New inputs
# go to a fresh <work> folder, never into the repository's corpus; a crash leaves its input there
# too (crash-*), to be added to the corpus once fixed.
# Usage: fuzz/run.sh <target binary> <corpus> <work> [libFuzzer options...]
set -euo pipefail
binary=${1:?target binary}
corpus=${2:?corpus folder}
work=${3:?work folder}
shift 3
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp"
rm -rf "$work"
mkdir -p "$work/new"
exec "$binary" -seed=1 -max_len=4096 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$@" "$work/new" "$corpus"
