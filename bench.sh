#!/usr/bin/env bash
# Builds the benchmarks optimised (no sanitizers) and runs them, or only those
# whose names contain one of the arguments: ./bench.sh sim nbd
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
BUILD=${TALVEX_BENCH_BUILD:-build/bench}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/talvex-ccache}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}"
shopt -s nullglob
for b in "$BUILD"/bench/*; do
  [[ -f $b && -x $b ]] || continue   # the build keeps a folder per benchmark beside its program
  name=$(basename "$b")
  if (($#)); then
    keep=0
    for want in "$@"; do [[ $name == *"$want"* ]] && keep=1; done
    ((keep)) || continue
  fi
  echo "== $name"
  "$b"
done
