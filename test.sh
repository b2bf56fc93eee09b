#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds the 32-bit
# library (dax32) with its tests and runs them under qemu-i386 against the
# 64-bit driver host of the first build.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
BUILD=${TALVEX_TEST_BUILD:-build/test}
BUILD32=${TALVEX_TEST_BUILD32:-build/test32}
JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/talvex-ccache}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=ON -DTALVEX_TESTS=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# Sanitizers do not run under user-mode emulation; the 32-bit build goes without them.
cmake -S . -B "$BUILD32" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=OFF -DTALVEX_TESTS=ON -DTALVEX_LIB32=ON \
  -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_LIBRARY_ARCHITECTURE=i386-linux-gnu \
  -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-i386;-L;/" -DTALVEX_HOST_BINARY="$PWD/$BUILD/os/host/talvex_dax" >/dev/null
cmake --build "$BUILD32" -j "$JOBS"
status=0
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure "$@" || status=$?
ctest --test-dir "$BUILD32" -j "$JOBS" --output-on-failure "$@" || status=$?
exit $status
