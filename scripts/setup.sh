#!/bin/sh
# Installs what building and testing need. Idempotent: quiet when everything is present.
set -eu
if [ "$(uname -s)" = "Darwin" ]; then
  missing=""
  xcode-select -p >/dev/null 2>&1 || missing="$missing Xcode-command-line-tools(xcode-select --install)"
  command -v cmake >/dev/null 2>&1 || missing="$missing CMake>=3.25"
  if [ -n "$missing" ]; then
    echo "setup: please install:$missing" >&2
    exit 1
  fi
  exit 0
fi
PKGS="cmake ninja-build clang libblocksruntime-dev libicu-dev libplist-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev libswresample-dev python3"
# The demonstration writes its capture as a WAV file and measures it.
PKGS="$PKGS sox"
# Linking for macOS against its SDK (scripts/check-macos-sdk.sh): ld64.lld, llvm-objdump, llvm-nm.
PKGS="$PKGS lld-14 llvm-14"
# Drift compensation of aggregate members resamples with libsoxr; pkg-config finds it.
PKGS="$PKGS libsoxr-dev pkg-config"
# The shell side: install-script tests, completion tests, manual page lint and rendering.
PKGS="$PKGS shellcheck mandoc zsh man-db"
# The newest compiler checked: the clang19 preset, and scripts/check-macos-sdk.sh with
# CXX_FOR_SDK_CHECK=clang++-19 (its ld64.lld and llvm-objdump read what it links).
PKGS="$PKGS clang-19 lld-19 llvm-19"
# The source format check (scripts/check-format.sh).
PKGS="$PKGS clang-format-14"
need=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need="$need $p"
done
[ -z "$need" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup: installing$need" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
# shellcheck disable=SC2086  # a list of names
$SUDO apt-get install -y -qq --no-install-recommends $need >/dev/null
