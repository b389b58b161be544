#!/bin/sh
# Installs what the arm64 preset needs (Debian 12, as root or through sudo); idempotent.
#   - clang's cross tools: the aarch64 libstdc++, libgcc and binutils of
#     g++-aarch64-linux-gnu, and qemu-user-static to run the tests;
#   - the :arm64 libraries the build links, as multiarch packages. A Multi-Arch:
#     same package must have the same version for both architectures, so this
#     brings such host packages (libc6, libssl3, ...) to the archive's current
#     version: an upgrade, nothing removed. That is why this is a step of its own,
#     which CI runs and scripts/setup.sh does not;
#   - BlocksRuntime for arm64, whose packages would replace the host's if
#     installed: unpacked into build/arm64-deps instead, where the toolchain file
#     (cmake/aarch64-linux-gnu.cmake) finds it.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
./scripts/setup.sh
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
HOST="qemu-user-static g++-aarch64-linux-gnu libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross"
ARM64="libicu-dev:arm64 libplist-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64 libsoxr-dev:arm64"
need=""
for p in $HOST $ARM64; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need="$need $p"
done
if [ -n "$need" ]; then
  echo "setup-arm64: installing$need" >&2
  dpkg --print-foreign-architectures | grep -qx arm64 || $SUDO dpkg --add-architecture arm64
  $SUDO apt-get update -qq >/dev/null
  # shellcheck disable=SC2086  # a list of names
  $SUDO apt-get install -y -qq --no-install-recommends $need >/dev/null
fi
deps=build/arm64-deps
if [ ! -e "$deps/usr/lib/aarch64-linux-gnu/libBlocksRuntime.so" ]; then
  echo "setup-arm64: unpacking BlocksRuntime for arm64 into $deps" >&2
  mkdir -p "$deps/debs"
  (cd "$deps/debs" && apt-get download -qq -o APT::Sandbox::User=root libblocksruntime0:arm64 libblocksruntime-dev:arm64)
  for d in "$deps"/debs/*.deb; do dpkg-deb -x "$d" "$deps"; done
fi
