#!/usr/bin/env bash
# Refuses the standard library's bare locks in our code, so that every lock goes through
# foundation/core/sync/mutex.hpp, whose attributes let clang's -Wthread-safety check what each
# mutex guards. A std::mutex carries no such attributes: a field read without its lock would pass
# unseen.
# Exempt: foundation/core/sync (the wrapper itself is made of them) and framework/ (the
# CppMicroServices stand-in keeps that library's own code and types).
# Usage: scripts/lock-check.sh [file...]   (default: every tracked C++ source)
# Prints file:line: text for each use and exits 1 when there is any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ $# -gt 0 ]; then
  files=("$@")
else
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc' '*.hh' '*.ipp')
  else
    mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' \
      -o -name '*.h' -o -name '*.cc' -o -name '*.hh' -o -name '*.ipp' \) -print | sed 's|^\./||')
  fi
fi
exempt='^(foundation/include/foundation/core/sync/|foundation/src/core/sync/|framework/)'
checked=()
for f in "${files[@]}"; do
  [[ $f =~ $exempt ]] && continue
  [ -f "$f" ] && checked+=("$f")
done
[ ${#checked[@]} -eq 0 ] && exit 0
# Whole words only: std::mutex but not std::mutex_something; comments are not read apart, so a
# comment that names one of these types writes it without the std:: prefix.
pattern='std::(mutex|recursive_mutex|timed_mutex|recursive_timed_mutex|shared_mutex|shared_timed_mutex|lock_guard|unique_lock|scoped_lock|shared_lock|condition_variable|condition_variable_any)\b'
if found=$(grep -nHE "$pattern" "${checked[@]}"); then
  printf '%s\n' "$found" | sed 's/$/  <- use foundation::core::sync (Mutex, LockGuard, UniqueLock, CondVar) with FOUNDATION_GUARDED_BY/' >&2
  echo "lock-check: $(printf '%s\n' "$found" | wc -l) bare standard lock(s) outside foundation/core/sync and framework/" >&2
  exit 1
fi
echo "lock-check: no bare standard locks in ${#checked[@]} files"
