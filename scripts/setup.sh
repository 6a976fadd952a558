#!/usr/bin/env bash
# Installs what building and testing need beyond a stock Debian 12 machine with
# g++, CMake, GoogleTest and Google Benchmark: Debian packages (when missing and
# when we may install them) and the dev backend's npm packages from its lock file.
# The cross compilers for Linux on AArch64 and Windows on x86-64, qemu-user and
# Wine serve the cross builds; googletest's sources are built for those targets.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev valgrind nodejs npm pkg-config
  googletest g++-aarch64-linux-gnu qemu-user g++-mingw-w64-x86-64-posix wine64
  clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # npm may come with the machine's own Node.js rather than Debian's package.
  if command -v npm >/dev/null 2>&1; then
    missing=("${missing[@]/npm}"); missing=("${missing[@]/nodejs}")
  fi
  read -r -a missing <<<"${missing[*]}"
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "setup: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "setup: please install these Debian packages: ${missing[*]}" >&2
    exit 1
  fi
fi

if [ ! -d tools/dev-backend/node_modules ] ||
   [ tools/dev-backend/package-lock.json -nt tools/dev-backend/node_modules ]; then
  (cd tools/dev-backend && npm ci --no-audit --no-fund --loglevel=error)
fi
