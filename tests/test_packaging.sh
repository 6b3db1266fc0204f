#!/usr/bin/env bash
# The install step and the Debian package. Installs the build into a
# temporary prefix, checks that the desktop entry, icons, AppStream metainfo,
# man pages, udev rule, README and licence land where a Linux desktop looks
# for them, validates them with the real validators, then builds the package
# with CPack and reads it back with dpkg-deb.
# Usage: test_packaging.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
id=org.kivreader.Uploader
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log"

for f in bin/kiv-uploader bin/kiv-book \
         share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/icons/hicolor/scalable/apps/$id.svg lib/udev/rules.d/70-kiv-reader.rules \
         share/man/man1/kiv-book.1.gz share/man/man1/kiv-uploader.1.gz \
         share/doc/kiv-uploader/README.md share/doc/kiv-uploader/LICENSE \
         share/kiv-uploader/assets/images/kiv-logo.png share/kiv-uploader/git_release.txt; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done

# Each theme size holds a picture of that size (width and height from the PNG header).
for size in 16 22 24 32 48 64 128 256 512; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [ -e "$png" ] || fail "no ${size}px icon"
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "${size}px icon is $dims"
done

desktop-file-validate "$prefix/share/applications/$id.desktop" || fail "desktop entry"
grep -qx "Exec=kiv-uploader" "$prefix/share/applications/$id.desktop" || fail "desktop entry runs something else"
grep -qx "Icon=$id" "$prefix/share/applications/$id.desktop" || fail "desktop entry names another icon"
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" || fail "metainfo"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$prefix/share/metainfo/$id.metainfo.xml" ||
  fail "metainfo names another desktop entry"

# The man pages read cleanly (groff's warnings are failures).
for page in kiv-book kiv-uploader; do
  warnings=$(zcat "$prefix/share/man/man1/$page.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "man page $page: $warnings"
done

# The udev rule grants the seat's user the reader's two USB ids and nothing wider.
rules="$prefix/lib/udev/rules.d/70-kiv-reader.rules"
grep -q 'ATTRS{idVendor}=="303a", ATTRS{idProduct}=="4002", TAG+="uaccess"' "$rules" || fail "udev rule: 303a:4002"
grep -q 'ATTRS{idVendor}=="303a", ATTRS{idProduct}=="1001", TAG+="uaccess"' "$rules" || fail "udev rule: 303a:1001"
if grep -q 'MODE=' "$rules"; then fail "udev rule sets a mode"; fi

# One version everywhere: both programs, the release file and the metainfo.
version=$("$prefix/bin/kiv-book" --version | awk '{print $2}')
[ -n "$version" ] || fail "no version from kiv-book"
[ "$(QT_QPA_PLATFORM=offscreen "$prefix/bin/kiv-uploader" --version)" = "kiv-uploader $version" ] ||
  fail "kiv-uploader has another version"
grep -q "^v$version" "$prefix/share/kiv-uploader/git_release.txt" || fail "release file has another version"
grep -q "<release version=\"$version\"" "$prefix/share/metainfo/$id.metainfo.xml" || fail "metainfo has another version"

# The Debian package, with its dependencies worked out from the shared libraries.
(cd "$build" && cpack -G DEB -B "$work/pkg" > "$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/kiv-uploader_*.deb)
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb --field "$deb" Depends)
# (Qt Serial Port is not among them on Linux: ports are found through sysfs.)
for lib in libqt6widgets6 libxml2 libzip4 libdeflate0 libssl3 qt6-qpa-plugins; do
  [[ "$depends" == *"$lib"* ]] || fail "package does not depend on $lib"
done
listing=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/kiv-uploader ./usr/bin/kiv-book ./usr/share/applications/$id.desktop \
         ./usr/share/metainfo/$id.metainfo.xml ./usr/lib/udev/rules.d/70-kiv-reader.rules \
         ./usr/share/icons/hicolor/48x48/apps/$id.png ./usr/share/man/man1/kiv-book.1.gz; do
  grep -q " $f\$" <<< "$listing" || fail "package lacks $f"
done
echo "1 passed, 0 failed"
