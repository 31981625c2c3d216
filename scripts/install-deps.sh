#!/usr/bin/env bash
# install-deps.sh - install everything the builds and tests need (Debian 12, as root).
# Idempotent: when every package is present it only checks and returns.
#
#   scripts/install-deps.sh [PACKAGE...]
#
# Given package names, it installs those instead (scripts/bench.sh: the native build's
# packages alone, then the benchmark's peers).
set -euo pipefail

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(
    cmake make g++ g++-multilib gcc-multilib
    libgtest-dev googletest libbenchmark-dev libpng-dev libjpeg62-turbo-dev libcli11-dev
    qemu-user-static
    g++-mingw-w64-i686 binutils-mingw-w64-i686
    wine wine32:i386 wine64
    clang clang-format clang-tidy libclang-rt-14-dev llvm-14 shellcheck
    zip
)

if printf '%s\n' "${packages[@]}" | grep -q ':i386$' &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "install-deps: installing ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
