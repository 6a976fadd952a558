#!/usr/bin/env bash
# Packages one built program:
#
#   packaging/package.sh deb PROGRAM ARCH VERSION OUTDIR [STRIP]
#       a Debian package for ARCH (amd64, arm64): the program in /usr/bin, the
#       systemd user unit, the manual page, the copyright file, the changelog
#       and an example environment file for the unit
#   packaging/package.sh zip PROGRAM.exe VERSION OUTDIR [STRIP]
#       a zip for Windows on x86-64 with the program, a short README and the
#       copyright file
#
# STRIP is the strip program for the target (default: strip). The result's
# path is printed. File dates come from SOURCE_DATE_EPOCH, else from the last
# commit, so the same sources give the same packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() {
  sed -n '3,9p' "$0" >&2
  exit 2
}
[ $# -ge 1 ] || usage
kind=$1
shift

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Sets every file's date below $1 to SOURCE_DATE_EPOCH.
clamp_dates() {
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

case "$kind" in
deb)
  [ $# -ge 4 ] || usage
  program=$1 arch=$2 version=$3 out=$4 strip=${5:-strip}
  case "$arch" in amd64 | arm64) ;; *) echo "package: unknown architecture $arch" >&2; exit 2 ;; esac
  name=quillmote-bridge
  root=$stage/root
  doc=$root/usr/share/doc/$name
  install -d -m 0755 "$root/DEBIAN" "$root/usr/bin" "$root/usr/lib/systemd/user" \
    "$root/usr/share/man/man1" "$doc/examples"
  install -m 0755 "$program" "$root/usr/bin/$name"
  "$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/$name"
  install -m 0644 "$here/quillmote-bridge.service" "$root/usr/lib/systemd/user/"
  sed "s/@VERSION@/$version/" "$here/quillmote-bridge.1" | gzip -9n >"$root/usr/share/man/man1/$name.1.gz"
  install -m 0644 "$here/copyright" "$doc/copyright"
  install -m 0644 "$here/bridge.env" "$doc/examples/bridge.env"
  {
    printf '%s (%s) unstable; urgency=medium\n\n' "$name" "$version"
    printf '  * Release %s.\n\n' "$version"
    printf ' -- Quillmote <bridge@quillmote.dev>  %s\n' "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$doc/changelog.gz"
  chmod 0644 "$doc/changelog.gz" "$root/usr/share/man/man1/$name.1.gz"
  if [ -s "$here/lintian-overrides" ]; then
    install -d -m 0755 "$root/usr/share/lintian/overrides"
    install -m 0644 "$here/lintian-overrides" "$root/usr/share/lintian/overrides/$name"
  fi

  # The program needs the C library and nothing else: the newest symbol
  # version it asks for is the lowest libc6 it runs with.
  glibc=$(readelf --version-info -W "$root/usr/bin/$name" | grep -o 'GLIBC_[0-9.]*' |
    sed 's/GLIBC_//' | sort -V | tail -n 1)
  [ -n "$glibc" ] || { echo "package: no C library version found in $program" >&2; exit 1; }
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  cat >"$root/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: Quillmote <bridge@quillmote.dev>
Installed-Size: $size
Depends: libc6 (>= $glibc)
Section: net
Priority: optional
Homepage: https://docs.quillmote.dev/bridge
Description: lets the Quillmote AI agent use this machine
 quillmote-bridge keeps an encrypted connection from this machine to the
 Quillmote service and, on the request of the service's AI agent, opens
 terminal sessions, runs commands in them, streams their output and exit
 codes, answers prompts, writes files, and reports which command-line tools
 are installed and signed in.
 .
 The package includes a systemd user service: after a first
 "quillmote-bridge login", "systemctl --user enable --now quillmote-bridge"
 keeps the bridge running.
EOF
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  clamp_dates "$root"
  mkdir -p "$out"
  deb=$out/${name}_${version}_$arch.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  echo "$deb"
  ;;
zip)
  [ $# -ge 3 ] || usage
  program=$1 version=$2 out=$3 strip=${4:-strip}
  dir=$stage/quillmote-bridge-$version-windows-x86_64
  mkdir -p "$dir"
  install -m 0755 "$program" "$dir/quillmote-bridge.exe"
  "$strip" --strip-unneeded "$dir/quillmote-bridge.exe"
  # Line ends Windows' own editors show.
  sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$here/README-windows.txt" >"$dir/README.txt"
  # The same licence terms the .deb carries, with Windows line ends.
  sed -e 's/$/\r/' "$here/copyright" >"$dir/COPYRIGHT.txt"
  clamp_dates "$dir"
  mkdir -p "$out"
  zip=$(cd "$out" && pwd)/$(basename "$dir").zip
  rm -f "$zip"
  (cd "$stage" && zip -q -X -9 -r "$zip" "$(basename "$dir")")
  echo "$zip"
  ;;
*)
  usage
  ;;
esac
