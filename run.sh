#!/usr/bin/env bash
# Installs what is missing, builds, and starts the driver host on the default machine.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
BUILD=build/release
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/talvex-ccache}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}"
export TALVEX_ROOT=${TALVEX_ROOT:-/var/lib/talvex}
exec "$BUILD/os/host/talvex_dax" --root "$TALVEX_ROOT" "$@"
