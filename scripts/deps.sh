#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; skips what is present.
# The 32-bit library build (dax32) needs the i386 architecture, the multilib
# compiler, the :i386 -dev packages and qemu-user to run its tests; the fuzz
# target needs clang with its fuzzer runtime.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang-format
  googletest libgtest-dev libgmock-dev
  zlib1g-dev libminizip-dev libtinyxml-dev libjsoncpp-dev libiniparser-dev
  g++-multilib qemu-user clang libclang-rt-dev lld
  libgtest-dev:i386 libgmock-dev:i386
  zlib1g-dev:i386 libminizip-dev:i386 libtinyxml-dev:i386 libjsoncpp-dev:i386 libiniparser-dev:i386
  libblkid-dev libmount-dev libblkid-dev:i386 libmount-dev:i386
  libnbd-bin qemu-utils fio nbdkit
)
need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})) || ((need_i386)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  ((need_i386)) && dpkg --add-architecture i386
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
