#!/bin/sh
# Runs a command with aarch64 Linux executables handed to qemu-user, so that the
# arm64 preset's tests can start kq-audio, re-execute themselves (death tests) and
# run scripts: scripts/with-aarch64-binfmt.sh ctest --preset arm64
# The registration lives in a binfmt_misc instance of a private user and mount
# namespace (Linux 6.7 or later) and ends with the command; the machine's own
# binfmt registrations are untouched. Where the machine already hands aarch64
# executables to an interpreter, the command runs as it is.
set -eu
if [ $# -eq 0 ]; then
  echo "usage: scripts/with-aarch64-binfmt.sh <command> [<argument>...]" >&2
  exit 2
fi
if [ -r /proc/sys/fs/binfmt_misc/qemu-aarch64 ] && grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64; then
  exec "$@"
fi
qemu=$(command -v qemu-aarch64-static || true)
if [ -z "$qemu" ]; then
  echo "with-aarch64-binfmt: no qemu-aarch64-static (Debian: qemu-user-static; scripts/setup-arm64.sh)" >&2
  exit 2
fi
# Magic and mask: a 64-bit little-endian ELF executable or shared object (e_type
# 2 or 3) for machine 183 (EM_AARCH64). F: qemu is opened now, so the private
# mount namespace need not see it.
rule=":qemu-aarch64:M::\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\xb7\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:F"
if ! unshare --user --map-root-user --mount true 2>/dev/null; then
  echo "with-aarch64-binfmt: cannot make a user and mount namespace here (unshare --user --mount refused)" >&2
  exit 2
fi
# shellcheck disable=SC2016  # expanded by the inner shell
exec unshare --user --map-root-user --mount --fork sh -c '
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
    { echo "with-aarch64-binfmt: no binfmt_misc of its own in a user namespace (Linux 6.7 or later)" >&2; exit 2; }
  printf "%s" "$0" >/proc/sys/fs/binfmt_misc/register
  exec "$@"' "$rule" "$@"
