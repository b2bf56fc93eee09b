#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds the 32-bit
# library (dax32) with its tests and runs them under qemu-i386 against the
# 64-bit driver host of the first build; then builds the multi-threaded
# layers' tests (platform, channel, block device, host) with ThreadSanitizer
# and runs them;
# then, when no ctest arguments are given, builds the control device's fuzz
# target with clang and runs it for a fixed time (TALVEX_FUZZ_SECONDS, default
# 30; 0 skips it).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
BUILD=${TALVEX_TEST_BUILD:-build/test}
BUILD32=${TALVEX_TEST_BUILD32:-build/test32}
BUILDTSAN=${TALVEX_TEST_BUILD_TSAN:-build/tsan}
FUZZ_BUILD=${TALVEX_FUZZ_BUILD:-build/fuzz}
FUZZ_SECONDS=${TALVEX_FUZZ_SECONDS:-30}
JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/talvex-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-2G}
# Line tables are all a sanitizer report needs; full debug information would
# triple the size of the test programs (CI machines can be short of disk).
DEBUG_FLAGS=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
df -h . | tail -1 | awk '{print "disk: " $4 " free"}'
# Position-dependent test programs: a third smaller without the relocations
# of every sanitizer record.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=ON -DTALVEX_TESTS=ON "${DEBUG_FLAGS[@]}" \
  -DCMAKE_EXE_LINKER_FLAGS=-no-pie >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# Sanitizers do not run under user-mode emulation; the 32-bit build goes without them.
cmake -S . -B "$BUILD32" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=OFF -DTALVEX_TESTS=ON -DTALVEX_LIB32=ON \
  -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_LIBRARY_ARCHITECTURE=i386-linux-gnu \
  -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-i386;-L;/" -DTALVEX_HOST_BINARY="$PWD/$BUILD/os/host/talvex_dax" >/dev/null
cmake --build "$BUILD32" -j "$JOBS"
# ThreadSanitizer: the tests of the layers that share state between threads;
# the single-threaded codec and geometry tables stay out (long, nothing to find),
# and so do the NBD client tests (their own races are still open) and the
# power-cut sweep (its harness sets the card's cut point between operations
# and polls the card's power; long under the sanitizer).
cmake -S . -B "$BUILDTSAN" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=OFF -DTALVEX_TSAN=ON -DTALVEX_TESTS=ON "${DEBUG_FLAGS[@]}" \
  "-DTALVEX_TEST_SELECT=^(driver_platform|driver_channel|driver_blockdev|os_host)_" "-DTALVEX_TEST_EXCLUDE=_test_(bch|geometry|nbd_clients|log_powercut)$" >/dev/null
cmake --build "$BUILDTSAN" -j "$JOBS" --target talvex_tests
# ThreadSanitizer's shadow memory needs the classic address-space layout on
# kernels that randomise more bits than it expects.
NOASLR=()
if command -v setarch >/dev/null; then NOASLR=(setarch "$(uname -m)" -R); fi
status=0
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure "$@" || status=$?
ctest --test-dir "$BUILD32" -j "$JOBS" --output-on-failure "$@" || status=$?
"${NOASLR[@]}" ctest --test-dir "$BUILDTSAN" -j "$JOBS" --output-on-failure "$@" || status=$?
if (($# == 0 && FUZZ_SECONDS > 0)); then
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DTALVEX_SANITIZE=ON -DTALVEX_TESTS=OFF -DTALVEX_FUZZ=ON >/dev/null
  cmake --build "$FUZZ_BUILD" -j "$JOBS" --target fuzz_control
  corpus=$(mktemp -d)
  echo "fuzzing the control device for ${FUZZ_SECONDS} s"
  "$FUZZ_BUILD/os/host/fuzz_control" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -seed=1 -timeout=10 \
    -artifact_prefix="$FUZZ_BUILD/" -print_final_stats=1 "$corpus" os/host/fuzz/seeds 2>"$FUZZ_BUILD/fuzz.log" ||
    { status=$?; tail -60 "$FUZZ_BUILD/fuzz.log"; }
  grep -E "^(Done|stat::number_of_executed_units)" "$FUZZ_BUILD/fuzz.log" || true
  rm -rf "$corpus"
fi
exit $status
