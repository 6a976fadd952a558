#!/usr/bin/env bash
# Builds the program, its tests and benchmarks twice (release, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole test suite
# in both builds; then cross-builds the program and its tests for Linux on
# AArch64 (tests under qemu-user), runs the fuzz harnesses, cross-builds for
# Windows on x86-64 (tests under Wine), and builds and checks the packages
# (.deb for amd64 and arm64, the Windows zip). Exits non-zero when anything
# fails; the last line says what passed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
passed=()  # one entry per stage that passed, for the closing line
# Nothing the build or the tests read lies outside the repository: no file of
# the tree names a path beside it, and every data folder a configured build
# points the tests at (QB_*_DIR) lies in the source tree. Tools and system
# libraries found by CMake are the machine's own and are not checked.
check_paths_inside() {
  local dir=$1 src key value real
  src=$(pwd -P)
  if git grep -n -E '\.\./shared' -- . ':!tests/vectors/README.md' >&2; then
    echo "files above name a path outside the repository" >&2
    return 1
  fi
  while IFS='=' read -r key value; do
    # GoogleTest's sources for the cross builds are a system library's.
    [ "$key" = QB_GTEST_SOURCE_DIR ] && continue
    case "$value" in /*) ;; *) continue ;; esac
    real=$(realpath -m "$value")
    case "$real" in
      "$src" | "$src"/*) ;;
      *) echo "$dir: $key points outside the repository: $value" >&2; return 1 ;;
    esac
  done < <(sed -n 's/^\(QB_[A-Z_]*_DIR\):\(PATH\|STRING\)=\(.*\)$/\1=\3/p' "$dir/CMakeCache.txt")
}

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  check_paths_inside "$dir"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300) | tee "$dir/ctest.log"
  local total skipped
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest.log" | tail -n 1)
  skipped=$(grep -c '(Skipped)$' "$dir/ctest.log" || true)
  local entry="${dir#build/} ${total:-?} tests"
  if [ "$skipped" -gt 0 ]; then entry+=" ($skipped skipped)"; fi
  passed+=("$entry")
}

echo "== release build =="
run_build build/release -DCMAKE_BUILD_TYPE=Release
echo "== sanitizer build (address, undefined) =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_SANITIZE=ON -DQB_BENCH=OFF

# Cross builds: no benchmarks (no libsodium or Google Benchmark for the
# targets); CTest runs each test through the toolchain's emulator.
echo "== Linux AArch64 cross build (tests under qemu-aarch64) =="
run_build build/aarch64 -DCMAKE_BUILD_TYPE=Release -DQB_BENCH=OFF \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake

# Fuzz stage: each libFuzzer harness runs 10 s from its seeds (several at
# once), so a regression in a parser of untrusted input shows up here. The
# fuzz build uses clang; it is skipped where clang has no libFuzzer.
if command -v clang++ >/dev/null 2>&1 &&
   echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
   clang++ -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1; then
  echo "== fuzz harnesses (10 s each) =="
  fuzz/run.sh 10 | tee build/fuzz-summary.log
  passed+=("fuzz $(grep -c ' ok$' build/fuzz-summary.log) harnesses")
else
  echo "== fuzz harnesses skipped: no clang++ with libFuzzer =="
  passed+=("fuzz skipped (no clang++ with libFuzzer)")
fi

echo "== Windows x86-64 cross build (tests under Wine) =="
# A throwaway Wine prefix, made ready before anything runs in it, and one Wine
# server with the prefix's system programs kept up for the whole stage:
# - test programs started at once in a prefix that does not exist yet race to
#   create it (several servers, "fixed a temporary directory error");
# - Debian's wineserver wrapper passes -p0: without a standing server, it and
#   the system programs (services.exe, winedevice.exe ...) quit whenever the
#   last program ends, and the next program starts them again;
# - the system programs inherit the output pipes of the program that started
#   them, so whoever waits for those pipes to close (test discovery, CTest)
#   waits as long as they live: they are started here, on /dev/null.
wine_prefix=$(mktemp -d)
in_wine_prefix() { WINEPREFIX="$wine_prefix" WINEDEBUG=-all "$@"; }
cleanup_wine() {
  in_wine_prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$wine_prefix"
}
trap cleanup_wine EXIT
in_wine_prefix /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1
in_wine_prefix /usr/lib/wine/wineserver -w
in_wine_prefix /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
in_wine_prefix /usr/lib/wine/wine64 cmd.exe /d /c exit </dev/null >/dev/null 2>&1
in_wine_prefix run_build build/windows -DCMAKE_BUILD_TYPE=Release -DQB_BENCH=OFF \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake

# The programs may link only what they are allowed to: the C library on Linux;
# on Windows the named system libraries and the system's C runtime.
echo "== imports of the cross-built programs =="
aarch64_needed=$(aarch64-linux-gnu-readelf -d build/aarch64/quillmote-bridge | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "AArch64: $aarch64_needed"
[ "$aarch64_needed" = "libc.so.6" ] || { echo "unexpected AArch64 libraries" >&2; exit 1; }
windows_dlls=$(x86_64-w64-mingw32-objdump -p build/windows/quillmote-bridge.exe | sed -n 's/.*DLL Name: //p' | sort | tr '\n' ' ')
echo "Windows: $windows_dlls"
for dll in $windows_dlls; do
  case "$dll" in
    KERNEL32.dll | WS2_32.dll | ADVAPI32.dll | SHELL32.dll | msvcrt.dll) ;;
    *) echo "unexpected Windows import: $dll" >&2; exit 1 ;;
  esac
done

# The packages of the three programs, built by each build's "packages" target.
echo "== packages =="
version=$(sed -n 's/^project(quillmote-bridge VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for dir in build/release build/aarch64 build/windows; do
  cmake --build "$dir" --target packages
done
packaging/check.sh "build/release/packages/quillmote-bridge_${version}_amd64.deb" \
  "build/aarch64/packages/quillmote-bridge_${version}_arm64.deb" \
  "build/windows/packages/quillmote-bridge-$version-windows-x86_64.zip"
passed+=("packages 2 .deb and 1 zip")

summary=$(printf '%s, ' "${passed[@]}")
echo "scripts/test.sh passed: ${summary%, }"
