#!/usr/bin/env bash
# Makes the Debian package velmora-bridge_VERSION_amd64.deb from the plain
# build (building what is missing first): the programs as `cmake --install`
# lays them out under /usr, the system host manifests that
# velmora-bridge-install --system --root writes, manual pages from each
# program's --help, and the package's own files.
#
#   scripts/package.sh [OUTPUT_DIR]     (default: the build folder)
#
# Prints the package's path on its last line. VELMORA_PACKAGE_MAINTAINER
# sets the Maintainer field.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/build-options.sh
source scripts/build-options.sh

build=build
output=${1:-$build}
maintainer=${VELMORA_PACKAGE_MAINTAINER:-Velmora developers <packaging@velmora.app>}

# The test command's own plain build: when it is up to date this only checks.
scripts/setup.sh "$build" "${plain_options[@]}" >&2

upstream_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
# The first packaging of each upstream version; a revision makes it a
# non-native package, whose changelog is changelog.Debian.gz.
version="$upstream_version-1"
architecture=$(dpkg --print-architecture)
package=velmora-bridge

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
umask 022

# The programs and the system manifests: the install rules run
# velmora-bridge-install --system --root "$DESTDIR".
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
mapfile -t programs < <(find "$stage/usr/bin" "$stage/usr/libexec" -type f -perm -u+x | sort)
# The code-signing module velmora-bridge loads.
mapfile -t modules < <(find "$stage/usr/libexec" -type f -name '*.so' | sort)
# Stripped as Debian's packaging tools strip programs and shared objects.
strip --remove-section=.comment --remove-section=.note "${programs[@]}"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "${modules[@]}"

# The trust store's folder; the file itself is the administrator's (see
# README.Debian), so the package ships none. Beside it in spirit, the seal
# folder, filled by the maintainer scripts.
install -d "$stage/etc/velmora"
install -d -m 0755 "$stage/var/lib/velmora/seals"

doc=$stage/usr/share/doc/$package
install -d "$doc" "$stage/usr/share/man/man1" "$stage/usr/share/lintian/overrides"
install -m 0644 packaging/debian/copyright packaging/debian/README.Debian "$doc/"
# Dated by the last commit, so the same sources make the same package.
date=$(git log -1 --format=%aD 2>/dev/null || date -R)
cat >"$work/changelog" <<CHANGELOG
$package ($version) unstable; urgency=medium

  * Package of velmora-bridge $upstream_version, made by scripts/package.sh.

 -- $maintainer  $date
CHANGELOG
gzip -9n <"$work/changelog" >"$doc/changelog.Debian.gz"
install -m 0644 packaging/debian/lintian-overrides "$stage/usr/share/lintian/overrides/$package"

# Manual pages for the programs a person runs, from their --help.
mkdir -p "$work/help"
declare -A summaries=(
  [velmora-bridge-install]="install velmora-bridge's host manifests for the browsers"
  [velmora-codesign]="sign executables and check their signatures"
  [velmora-stub-app]="stand-in for the Velmora desktop application"
)
for program in "${!summaries[@]}"; do
  cat >"$work/help/$program" <<WRAPPER
#!/bin/sh
"$stage/usr/bin/$program" "\$@" | awk -f "$PWD/packaging/debian/usage-for-help2man.awk"
WRAPPER
  chmod +x "$work/help/$program"
  include=()
  if [[ -f packaging/debian/$program.h2m ]]; then include=(--include "packaging/debian/$program.h2m"); fi
  help2man --no-info --section 1 --name "${summaries[$program]}" "${include[@]}" "$work/help/$program" |
    gzip -9n >"$stage/usr/share/man/man1/$program.1.gz"
done

# Depends: the shared libraries the programs and the module link, as
# dpkg-shlibdeps finds them.
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O "${programs[@]}" "${modules[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

install -d "$stage/DEBIAN"
# The maintainer scripts seal the application, also from the trigger on
# desktop entries, and purging removes the seals.
install -m 0755 packaging/debian/postinst packaging/debian/postrm "$stage/DEBIAN/"
install -m 0644 packaging/debian/triggers "$stage/DEBIAN/"
installed_size=$(du -sk --apparent-size "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<CONTROL
Package: $package
Version: $version
Architecture: $architecture
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $depends
Section: web
Priority: optional
Description: native-messaging host that connects browsers to Velmora
 velmora-bridge relays the Velmora browser extension's messages to the
 Velmora desktop download application over its Unix socket, starting the
 application when needed and checking its code signature.
 .
 The package registers the host system-wide in the manifest folder of every
 browser family velmora-bridge-install knows, and ships
 velmora-bridge-install to diagnose and check the installation,
 velmora-codesign to sign and verify executables, and velmora-stub-app, a
 stand-in for the desktop application.
CONTROL
# Everything under /etc is the administrator's to change: a conffile.
(cd "$stage" && find etc -type f | sort | sed 's|^|/|') >"$stage/DEBIAN/conffiles"
[[ -s $stage/DEBIAN/conffiles ]] || rm "$stage/DEBIAN/conffiles"
(cd "$stage" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -print | sort | sed 's|^\./||' |
  xargs -d '\n' md5sum) >"$stage/DEBIAN/md5sums"

mkdir -p "$output"
deb="$output/${package}_${version}_${architecture}.deb"
dpkg-deb --root-owner-group --build "$stage" "$deb" >&2
echo "$deb"
