#!/usr/bin/env bash
# Runs clang-tidy 14 with the root .clang-tidy over every translation unit of our code in
# build/debug (configured with CMAKE_EXPORT_COMPILE_COMMANDS, built first: generated headers must
# exist), and over the fuzz targets of build/fuzz when that is built, in parallel. Exits non-zero
# on any finding.
# Usage: scripts/tidy.sh [--all | regex of files to check]
#   default: our product code, not the tests and benchmarks; --all: every file of ours; a regex:
#   the files of ours it matches, tests included.
# CONNECTOR_JOBS sets the parallelism (default: the number of cores).
# Why not the tests by default: they are half the translation units and the heavier half
# (GoogleTest), so tidying them doubled the test command's clang-tidy step, to about a quarter of
# the CI's CPU budget on a 2-core machine, for findings (emplace, reserve, raw strings) that
# matter far less there than in code users run. The tests still build with every warning as an
# error; run --all before changing many of them.
# The build's compile commands are GCC's: clang cannot read GCC's precompiled headers, so each
# file gets a copy of its target's cmake_pch.hxx (a plain list of includes, with no .gch beside
# it) instead, and -Winvalid-pch is dropped.
# Files that the build generates (under build/) are not ours to tidy, and the tests that check a
# mistake is refused at compile time must not compile.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/debug"
scope=product
filter=.*
case "${1:-}" in
  "") ;;
  --all) scope=all ;;
  *) scope=all filter=$1 ;;
esac
jobs=${CONNECTOR_JOBS:-$(nproc)}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: no $build/compile_commands.json; run scripts/build.sh debug first" >&2
  exit 2
fi
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
tidy=$(command -v clang-tidy-14 || true)
if [ -z "$runner" ] || [ -z "$tidy" ]; then
  echo "tidy: clang-tidy-14 and run-clang-tidy-14 are needed (scripts/install-deps.sh installs clang-tidy-14)" >&2
  exit 2
fi
db="$build/tidy"
mkdir -p "$db"
python3 - "$build/compile_commands.json" "$db/compile_commands.json" "$root" "$scope" <<'EOF'
import json, os, re, shlex, shutil, sys
must_not_compile = re.compile(r"/(api/test/misspelt_component|framework/api_test/without_framework_event)\.cpp$")
source, target, root, scope = sys.argv[1:5]
tests = re.compile(r"/(test|api_test|benchmarks)/")
# The fuzz targets build only in the fuzz flavour: when it is there, its fuzz/ sources join in.
fuzz_db = os.path.join(root, "build", "fuzz", "compile_commands.json")
extra = []
if os.path.exists(fuzz_db):
    extra = [e for e in json.load(open(fuzz_db)) if e["file"].startswith(root + "/fuzz/")]
copies = os.path.join(os.path.dirname(target), "pch")
os.makedirs(copies, exist_ok=True)
entries = []
for entry in json.load(open(source)) + extra:
    if entry["file"].startswith(root + "/build/") or must_not_compile.search(entry["file"]):
        continue
    if scope == "product" and tests.search(entry["file"][len(root):]):
        continue
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    kept, skip = [], False
    for i, arg in enumerate(args):
        if skip:
            skip = False
            continue
        if arg == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
            copy = os.path.join(copies, args[i + 1].replace("/", "_").strip("_") + ".hpp")
            shutil.copyfile(args[i + 1], copy)
            kept += ["-include", copy]
            skip = True
            continue
        if arg == "-Winvalid-pch":
            continue
        kept.append(arg)
    entries.append({"directory": entry["directory"], "file": entry["file"], "arguments": kept})
json.dump(entries, open(target, "w"), indent=1)
EOF
log="$db/tidy.log"
start=$(date +%s)
status=0
"$runner" -clang-tidy-binary "$tidy" -p "$db" -j "$jobs" -quiet "$filter" >"$log" 2>&1 || status=$?
# run-clang-tidy prints each file's findings with the command line; keep the findings.
findings=$(sed -r 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/.*:[0-9]+:[0-9]+: (error|warning): ' |
  sed "s|^$root/||; s|,-warnings-as-errors\]|]|" | sort -u || true)
echo "tidy: $(($(date +%s) - start)) s on $jobs jobs"
if [ -n "$findings" ] || [ $status -ne 0 ]; then
  if [ -n "$findings" ]; then
    printf '%s\n' "$findings"
    echo "tidy: $(printf '%s\n' "$findings" | wc -l) finding(s); whole output in $log" >&2
  else
    echo "tidy: clang-tidy failed; see $log" >&2
  fi
  exit 1
fi
echo "tidy: clean"
