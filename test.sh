#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang), and runs every test; then builds the 32-bit
# library (dax32) with its tests and runs them under qemu-i386 against the
# 64-bit driver host of the first build; then builds the multi-threaded
# layers' tests (platform, channel, block device, host) with ThreadSanitizer
# and runs them;
# then, when no ctest arguments are given, builds the control device's fuzz
# target with clang and runs it for a fixed time (TALVEX_FUZZ_SECONDS, default
# 30; 0 skips it). The builds after the first run niced beside the tests, in
# that order; each test run starts once its build is done.
set -euo pipefail
cd "$(dirname "$0")"
# Each phase's wall time is printed as it ends and again, all together, at the
# end: where the command's time goes is the first thing to know of its cost.
PHASE_LINES=()
phase() {
  local name=$1 t0=$SECONDS rc=0
  shift
  "$@" || rc=$?
  local line
  line=$(printf '%-34s %6d s%s' "$name" $((SECONDS - t0)) "$( ((rc == 0)) || echo "  (exit $rc)")")
  PHASE_LINES+=("$line")
  echo "phase: $line"
  return $rc
}
phase_summary() {
  echo "== phases (wall time, ${JOBS} jobs)"
  printf '%s\n' "${PHASE_LINES[@]}"
  printf '%-34s %6d s\n' "total" "$SECONDS"
}
JOBS=${JOBS:-$(nproc)}
phase install scripts/deps.sh
BUILD=${TALVEX_TEST_BUILD:-build/test}
BUILD32=${TALVEX_TEST_BUILD32:-build/test32}
BUILDTSAN=${TALVEX_TEST_BUILD_TSAN:-build/tsan}
FUZZ_BUILD=${TALVEX_FUZZ_BUILD:-build/fuzz}
FUZZ_SECONDS=${TALVEX_FUZZ_SECONDS:-30}
# ccache only when asked for (TALVEX_CCACHE=1): a fresh machine, as every CI
# run is, has an empty cache, and there each compile misses and is hashed and
# stored besides: on two cores a quarter more build time for nothing.
if [[ ${TALVEX_CCACHE:-0} == 1 ]]; then
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/talvex-ccache}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-2G}
  # The tests' precompiled header: ccache may use it (its defines and dates are the build's own).
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
else
  export CCACHE_DISABLE=1
fi
# Line tables are all a sanitizer report needs; full debug information would
# triple the size of the test programs (CI machines can be short of disk).
DEBUG_FLAGS=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
df -h . | tail -1 | awk '{print "disk: " $4 " free"}'
# Position-dependent test programs: a third smaller without the relocations
# of every sanitizer record. Compiled by clang: with both sanitizers it builds
# in about half of gcc's time (gcc still builds the 32-bit library and the
# ThreadSanitizer tests, so both compilers' warnings gate the tree).
configure_main() {
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=ON -DTALVEX_TESTS=ON "${DEBUG_FLAGS[@]}" \
    -DCMAKE_EXE_LINKER_FLAGS=-no-pie >/dev/null
}
# Sanitizers do not run under user-mode emulation; the 32-bit build goes
# without them, and builds only the library, its tests and what they link.
configure_32() {
  cmake -S . -B "$BUILD32" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=OFF -DTALVEX_TESTS=ON -DTALVEX_LIB32=ON \
    -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_LIBRARY_ARCHITECTURE=i386-linux-gnu \
    -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-i386;-L;/" -DTALVEX_HOST_BINARY="$PWD/$BUILD/os/host/talvex_dax" >/dev/null
}
# ThreadSanitizer: the tests of the layers that share state between threads
# (and the simulator's command ring, whose posted doorbells run on card threads,
# and its NAND card, whose programs are stored on threads beside the ringer;
# the log's and board's tests on the simulated card, which run its channel);
# the single-threaded codec and geometry tables stay out (long, nothing to find),
# and so do the NBD client tests (their own races are still open) and the
# power-cut sweep (its harness sets the card's cut point between operations and
# polls the card's power; long under the sanitizer).
configure_tsan() {
  cmake -S . -B "$BUILDTSAN" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=OFF -DTALVEX_TSAN=ON -DTALVEX_TESTS=ON \
    "${DEBUG_FLAGS[@]}" "-DTALVEX_TEST_SELECT=^((driver_platform|driver_binding|driver_channel|driver_blockdev|driver_groomer|driver_control|os_host)_|driver_board_test_(lebmap_(load|requests|sim_card|write)|mel_requests|nvdata_sim|upgrade_sim)$|driver_log_test_(format|log_(append_point|bitmap_images|file|mdcache_write|powercut|recover))$|sim_test_command_ring$|sim_nand_test_nand_card$)" \
    "-DTALVEX_TEST_EXCLUDE=_test_(bch|geometry|nbd_clients|log_powercut)$" >/dev/null
}
# The fuzz target: optimised so that its fixed time runs more inputs.
configure_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O1" -DTALVEX_SANITIZE=ON -DTALVEX_TESTS=OFF -DTALVEX_FUZZ=ON >/dev/null
}
build_main() { configure_main && cmake --build "$BUILD" -j "$JOBS"; }
build_32() { configure_32 && cmake --build "$BUILD32" -j "$JOBS"; }
build_tsan() { configure_tsan && cmake --build "$BUILDTSAN" -j "$JOBS" --target talvex_tests; }
build_fuzz() { configure_fuzz && cmake --build "$FUZZ_BUILD" -j "$JOBS" --target fuzz_control; }
run_fuzz() {
  local corpus rc=0
  corpus=$(mktemp -d)
  echo "fuzzing the control device for ${FUZZ_SECONDS} s"
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} "$FUZZ_BUILD/os/host/fuzz_control" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -seed=1 -timeout=10 \
    -artifact_prefix="$FUZZ_BUILD/" -print_final_stats=1 "$corpus" os/host/fuzz/seeds 2>"$FUZZ_BUILD/fuzz.log" ||
    { rc=$?; tail -60 "$FUZZ_BUILD/fuzz.log"; }
  grep -E "^(Done|stat::number_of_executed_units)" "$FUZZ_BUILD/fuzz.log" || true
  rm -rf "$corpus"
  return $rc
}
# ThreadSanitizer's shadow memory needs the classic address-space layout on
# kernels that randomise more bits than it expects.
NOASLR=()
if command -v setarch >/dev/null; then NOASLR=(setarch "$(uname -m)" -R); fi
phase "build ASan+UBSan" build_main
# The later builds run beside the tests, niced: a test run leaves cores idle
# (its programs wait for hosts, clients and their own threads) and the builds
# take only what the tests leave; each test run waits for the build it needs.
BESIDE=$(mktemp -d)
FUZZING=0
if (($# == 0 && FUZZ_SECONDS > 0)); then FUZZING=1; fi
beside() {
  local name=$1 t0=$SECONDS rc=0
  shift
  renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
  "$@" >"$BESIDE/$name.log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - t0))" >"$BESIDE/$name.rc.new"
  mv "$BESIDE/$name.rc.new" "$BESIDE/$name.rc"
  return $rc
}
(
  beside 32 build_32 && beside tsan build_tsan && if ((FUZZING)); then beside fuzz build_fuzz; fi
) </dev/null &
BESIDE_PID=$!
# A build the script waits for runs at full priority again (a machine's other
# load would starve it); the next build beside the tests is niced again.
unnice() {
  local p=$1 c
  renice -n 0 -p "$p" >/dev/null 2>&1 || return 0
  for c in $(pgrep -P "$p"); do unnice "$c"; done
}
# Waits for a build started beside the tests; its phase line counts its own wall time.
await() {
  local key=$1 name=$2 rc secs
  [[ -e $BESIDE/$key.rc ]] || unnice "$BESIDE_PID"
  while [[ ! -e $BESIDE/$key.rc ]]; do
    if ! kill -0 "$BESIDE_PID" 2>/dev/null && [[ ! -e $BESIDE/$key.rc ]]; then
      echo "the builds beside the tests stopped before $name" >&2
      return 1
    fi
    sleep 1
  done
  read -r rc secs <"$BESIDE/$key.rc"
  local line
  line=$(printf '%-34s %6d s%s' "$name" "$secs" "$( ((rc == 0)) || echo "  (exit $rc)")")
  PHASE_LINES+=("$line  (beside the tests)")
  echo "phase: $line  (beside the tests)"
  if ((rc != 0)); then
    tail -60 "$BESIDE/$key.log"
    return "$rc"
  fi
}
status=0
# The driver's stack: no call or include from a layer up to a higher one
# beyond what driver/layers.allow still lists (also the ctest driver_layers).
phase "layer check" python3 scripts/check_layers.py "$BUILD" || status=$?
phase "format check" scripts/check_format.sh || status=$?
# Error numbers, NTSTATUS values and log levels by name in the driver's
# product sources (no bare -22, no second definition of a status, no level 3).
phase "names check" python3 scripts/check_names.py || status=$?
phase "test ASan+UBSan" ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure "$@" || status=$?
await 32 "build 32-bit library" || { phase_summary; exit 1; }
phase "test 32-bit library (qemu-i386)" ctest --test-dir "$BUILD32" -j "$JOBS" --output-on-failure "$@" || status=$?
await tsan "build ThreadSanitizer" || { phase_summary; exit 1; }
phase "test ThreadSanitizer" "${NOASLR[@]}" ctest --test-dir "$BUILDTSAN" -j "$JOBS" --output-on-failure "$@" || status=$?
if ((FUZZING)); then
  await fuzz "build fuzz target" || { phase_summary; exit 1; }
  phase "fuzz control device" run_fuzz || status=$?
fi
wait "$BESIDE_PID" || true
rm -rf "$BESIDE"
phase_summary
exit $status
