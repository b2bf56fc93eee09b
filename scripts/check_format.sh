#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format makes of it
# (.clang-format at the top). Fix with: scripts/check_format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == --fix ]]; then
  git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp' | xargs -0 -r -P "$(nproc)" -n 40 clang-format --style=file -i
  exit 0
fi
# Many files per clang-format run; its report names each file it would change
# (each run's names written a line at a time, so parallel runs do not mix them).
bad=$(git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp' |
  xargs -0 -r -P "$(nproc)" -n 40 sh -c 'clang-format --style=file --dry-run "$@" 2>&1 |
    sed -unE "s/^(.+):[0-9]+:[0-9]+: (warning|error): code should be clang-formatted.*/\1/p"' _ |
  sort -u)
if [[ -n $bad ]]; then
  sed 's/^/not formatted: /' <<<"$bad"
  echo "$(wc -l <<<"$bad") files differ from .clang-format; run scripts/check_format.sh --fix" >&2
  exit 1
fi
