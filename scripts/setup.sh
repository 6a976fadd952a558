#!/usr/bin/env bash
# Installs what building and testing need beyond a stock Debian 12 machine with
# g++, CMake, GoogleTest and Google Benchmark: Debian packages (when missing and
# when we may install them) and the dev backend's npm packages from its lock file.
# The cross compilers for Linux on AArch64 and Windows on x86-64, qemu-user and
# Wine serve the cross builds; googletest's sources are built for those targets;
# clang's libFuzzer the fuzz stage; lintian and zip the packages; netcat one
# of the programs the waiting-for-input tests run; tinyproxy the tests of the
# bridge and the account commands through an HTTP proxy; strace counts the
# bridge's sends in the session benchmark.
#
#   scripts/setup.sh          everything scripts/test.sh needs
#   scripts/setup.sh --demo   only what scripts/demo.sh needs: a C++ compiler,
#                             CMake, Ninja, Node.js with npm, and the npm packages
#
# Missing Debian packages are installed when run as root; otherwise they are
# named and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
if [ "${1:-}" = --demo ]; then
  # Looked for by command, so a machine that has them from elsewhere needs
  # nothing; what is missing is named by its Debian package.
  while read -r program package; do
    command -v "$program" >/dev/null 2>&1 || missing+=("$package")
  done <<'EOF'
cmake cmake
ninja ninja-build
g++ g++
node nodejs
npm npm
EOF
else
  packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
    libsodium-dev valgrind nodejs npm pkg-config
    googletest g++-aarch64-linux-gnu qemu-user g++-mingw-w64-x86-64-posix wine64
    clang libclang-rt-14-dev lintian zip unzip
    netcat-openbsd tinyproxy strace)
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
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "setup: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "setup: please install these Debian packages: ${missing[*]}" >&2
    echo "       (sudo apt-get install ${missing[*]}), then try again" >&2
    exit 1
  fi
fi

if [ ! -d tools/dev-backend/node_modules ] ||
   [ tools/dev-backend/package-lock.json -nt tools/dev-backend/node_modules ]; then
  (cd tools/dev-backend && npm ci --no-audit --no-fund --loglevel=error)
fi
