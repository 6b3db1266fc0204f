#!/usr/bin/env bash
# The install step and the Debian package. Installs the build into a
# temporary prefix, checks that the desktop entry, icons, AppStream metainfo,
# man pages, udev rule, the user's README, copyright and changelog land where
# a Linux desktop and Debian look for them, validates them with the real
# validators, then builds the package with CPack, reads it back with dpkg-deb
# and runs lintian on it (where lintian is installed).
# Usage: test_packaging.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
id=org.kivreader.Uploader
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log"

for f in bin/kiv-uploader bin/kiv-book bin/kiv-device-sim \
         share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/icons/hicolor/scalable/apps/$id.svg lib/udev/rules.d/70-kiv-reader.rules \
         share/man/man1/kiv-book.1.gz share/man/man1/kiv-uploader.1.gz share/man/man1/kiv-device-sim.1.gz \
         share/doc/kiv-uploader/README.md share/doc/kiv-uploader/copyright share/doc/kiv-uploader/changelog.gz \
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

desktop="$prefix/share/applications/$id.desktop"
desktop-file-validate "$desktop" || fail "desktop entry"
# It opens EPUB books: the file manager hands it the chosen files (%F).
grep -qx "Exec=kiv-uploader %F" "$desktop" || fail "desktop entry runs something else"
grep -qx "MimeType=application/epub+zip;" "$desktop" || fail "desktop entry does not take EPUB books"
grep -qx "Icon=$id" "$desktop" || fail "desktop entry names another icon"
# One name for people: the menu's name is the window's title.
grep -qx "Name=Kiv Book Uploader" "$desktop" || fail "menu name differs from the window title"
# The desktop's own index of handlers finds it for EPUB books.
cp -r "$prefix/share/applications" "$work/applications"
update-desktop-database "$work/applications"
grep -qx "application/epub+zip=$id.desktop;" "$work/applications/mimeinfo.cache" ||
  fail "the desktop database does not list it for EPUB books: $(cat "$work/applications/mimeinfo.cache")"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "metainfo"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "metainfo names another desktop entry"
grep -q "<mediatype>application/epub+zip</mediatype>" "$metainfo" || fail "metainfo does not list EPUB books"
grep -q "<name>Kiv Book Uploader</name>" "$metainfo" || fail "metainfo has another name"

# The man pages read cleanly (groff's warnings are failures).
for page in kiv-book kiv-uploader kiv-device-sim; do
  warnings=$(zcat "$prefix/share/man/man1/$page.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "man page $page: $warnings"
done

# The documentation is the user's: how to send books, the simulator, where
# things are kept, the serial port; not the developers' build notes.
doc="$prefix/share/doc/kiv-uploader"
for topic in "## Sending books" "kiv-device-sim" "kiv_reader_uploader.log" "upload_history.sqlite" \
             "## When the reader is not found" "--no-update-check" "check_at_start=false"; do
  grep -qF -- "$topic" "$doc/README.md" || fail "the user's README says nothing of $topic"
done
if grep -qi "mutation\|benchmark" "$doc/README.md"; then fail "the installed README is the developers'"; fi
# Debian's machine-readable copyright, holding the licence's own words.
head -1 "$doc/copyright" | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
  fail "copyright is not in the machine-readable format"
licence="$(dirname "$0")/../LICENSE"
while IFS= read -r line; do
  [ -z "$line" ] || grep -qxF " $line" "$doc/copyright" || fail "copyright lacks the licence line: $line"
done < <(tail -n +5 "$licence")

# The udev rule grants the seat's user the reader's two USB ids and nothing wider.
rules="$prefix/lib/udev/rules.d/70-kiv-reader.rules"
grep -q 'ATTRS{idVendor}=="303a", ATTRS{idProduct}=="4002", TAG+="uaccess"' "$rules" || fail "udev rule: 303a:4002"
grep -q 'ATTRS{idVendor}=="303a", ATTRS{idProduct}=="1001", TAG+="uaccess"' "$rules" || fail "udev rule: 303a:1001"
if grep -q 'MODE=' "$rules"; then fail "udev rule sets a mode"; fi

# The installed kiv-book runs from its prefix: its help, and a command.
"$prefix/bin/kiv-book" --help | grep -q "^usage: kiv-book " || fail "kiv-book --help"
mkdir "$work/home"
HOME="$work/home" "$prefix/bin/kiv-book" history > /dev/null || fail "kiv-book history"

# One version everywhere: both programs, the release file and the metainfo.
version=$("$prefix/bin/kiv-book" --version | awk '{print $2}')
[ -n "$version" ] || fail "no version from kiv-book"
[ "$(QT_QPA_PLATFORM=offscreen "$prefix/bin/kiv-uploader" --version)" = "kiv-uploader $version" ] ||
  fail "kiv-uploader has another version"
grep -q "^v$version" "$prefix/share/kiv-uploader/git_release.txt" || fail "release file has another version"
grep -q "<release version=\"$version\"" "$prefix/share/metainfo/$id.metainfo.xml" || fail "metainfo has another version"
zcat "$doc/changelog.gz" > "$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] || fail "changelog has another version"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Source)" = "kiv-uploader" ] || fail "changelog names another package"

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
for f in ./usr/bin/kiv-uploader ./usr/bin/kiv-book ./usr/bin/kiv-device-sim \
         ./usr/share/applications/$id.desktop \
         ./usr/share/metainfo/$id.metainfo.xml ./usr/lib/udev/rules.d/70-kiv-reader.rules \
         ./usr/share/icons/hicolor/48x48/apps/$id.png ./usr/share/man/man1/kiv-book.1.gz \
         ./usr/share/man/man1/kiv-device-sim.1.gz ./usr/share/doc/kiv-uploader/copyright \
         ./usr/share/doc/kiv-uploader/changelog.gz ./usr/share/doc/kiv-uploader/README.md; do
  grep -q " $f\$" <<< "$listing" || fail "package lacks $f"
done

# Debian's own checks: no errors, and no warnings beyond the ones known and
# explained (a package built by CPack rather than from a Debian source).
if command -v lintian > /dev/null; then
  lintian --tag-display-limit 0 "$deb" > "$work/lintian.txt" 2>&1 || true
  cat "$work/lintian.txt"
  ! grep -q "^E: " "$work/lintian.txt" || fail "lintian reports errors"
  warnings=$(grep -c "^W: " "$work/lintian.txt" || true)
  [ "$warnings" -le 3 ] || fail "lintian reports $warnings warnings"
else
  echo "lintian is not installed: package checks skipped"
fi
echo "1 passed, 0 failed"
