#!/usr/bin/env bash
# Checks the packages built by packaging/package.sh, as scripts/test.sh does:
#
#   packaging/check.sh AMD64.deb ARM64.deb WINDOWS.zip
#
# Lists what each holds; lintian must find nothing (errors, warnings, info and
# pedantic tags alike); the amd64 package is unpacked into a scratch root and
# its program run (the arm64 one through qemu-aarch64 where it exists); the
# user unit must pass systemd-analyze verify (where systemd-analyze exists);
# the zip must hold the program, its README and the copyright file. Exits non-zero on the first
# failure.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: packaging/check.sh AMD64.deb ARM64.deb WINDOWS.zip" >&2; exit 2; }
deb_amd64=$1 deb_arm64=$2 zip=$3
name=quillmote-bridge

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "package check failed: $*" >&2
  exit 1
}

for deb in "$deb_amd64" "$deb_arm64"; do
  echo "-- $deb"
  dpkg-deb --field "$deb" Package Version Architecture Depends Installed-Size
  dpkg-deb --contents "$deb"
  if command -v lintian >/dev/null 2>&1; then
    status=0
    tags=$(lintian --info --pedantic --fail-on error,warning,info,pedantic "$deb" 2>&1) || status=$?
    tags=$(grep -v '^running with root privileges' <<<"$tags" || true)
    [ "$status" = 0 ] && [ -z "$tags" ] || fail "lintian on $deb: $tags"
    echo "lintian: no tags"
  else
    echo "lintian: not installed (scripts/setup.sh installs it), not run"
  fi
done
[ "$(dpkg-deb --field "$deb_amd64" Architecture)" = amd64 ] || fail "$deb_amd64 is not for amd64"
[ "$(dpkg-deb --field "$deb_arm64" Architecture)" = arm64 ] || fail "$deb_arm64 is not for arm64"
version=$(dpkg-deb --field "$deb_amd64" Version)

# The amd64 package in a scratch root: its program runs from there.
root=$scratch/root
dpkg-deb --extract "$deb_amd64" "$root"
got=$("$root/usr/bin/$name" --version)
echo "unpacked amd64: /usr/bin/$name --version: $got"
[ "$got" = "v$version" ] || fail "the packaged program says $got, the package is $version"

if command -v qemu-aarch64 >/dev/null 2>&1 && [ -d /usr/aarch64-linux-gnu ]; then
  dpkg-deb --extract "$deb_arm64" "$scratch/root-arm64"
  got=$(qemu-aarch64 -L /usr/aarch64-linux-gnu "$scratch/root-arm64/usr/bin/$name" --version)
  echo "unpacked arm64 (qemu-aarch64): /usr/bin/$name --version: $got"
  [ "$got" = "v$version" ] || fail "the packaged arm64 program says $got"
fi

# The user unit, as the user's service manager would read it. The copy names
# the unpacked program (verify wants the command to exist) and the unpacked
# manual page is on MANPATH (verify looks the documentation up).
if command -v systemd-analyze >/dev/null 2>&1; then
  unit=$scratch/unit/$name.service
  mkdir -p "$scratch/unit" "$scratch/runtime"
  sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$root/usr/lib/systemd/user/$name.service" >"$unit"
  grep -q "^ExecStart=$root/usr/bin/$name " "$unit" || fail "the unit does not start /usr/bin/$name"
  out=$(XDG_RUNTIME_DIR=$scratch/runtime MANPATH=$root/usr/share/man \
    systemd-analyze --user verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  echo "systemd-analyze verify: $name.service accepted"
else
  echo "systemd-analyze: not on this machine, the unit was not verified"
fi

echo "-- $zip"
unzip -l "$zip"
folder=$(basename "$zip" .zip)
unzip -q "$zip" -d "$scratch/zip"
[ "$(cd "$scratch/zip" && find . -type f | sort | tr '\n' ' ')" = \
  "./$folder/COPYRIGHT.txt ./$folder/README.txt ./$folder/$name.exe " ] ||
  fail "$zip holds other files than the program, README.txt and COPYRIGHT.txt"
[ "$(tr -d '\r' <"$scratch/zip/$folder/COPYRIGHT.txt")" = "$(cat "$(dirname "$0")/copyright")" ] ||
  fail "COPYRIGHT.txt is not the copyright file of the .deb"
[ "$(head -c 2 "$scratch/zip/$folder/$name.exe")" = MZ ] || fail "$name.exe is not a Windows program"
readme=$scratch/zip/$folder/README.txt
head -n 1 "$readme" | grep -q "^$name $version for Windows" || fail "README.txt does not name version $version"
! grep -qv $'\r$' "$readme" || fail "README.txt has lines without a CRLF line end"
echo "packages: 2 .deb and 1 zip checked"
