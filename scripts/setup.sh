#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (idempotent),
# then configures and builds into build/ (or $KIV_BUILD_DIR).
# Extra CMake arguments may follow, e.g. -DKIV_SANITIZE=ON.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libqt6sql6-sqlite libsqlite3-dev libgl-dev
  libxml2-dev libzip-dev libspdlog-dev libfmt-dev libstb-dev libssl-dev libdeflate-dev libturbojpeg0-dev libpng-dev
  python3 xvfb xauth pandoc epubcheck default-jre-headless live-manual-epub unzip
  desktop-file-utils appstream groff-base file dpkg-dev
  dbus x11-utils lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# KIV_PACKAGES_ONLY=1: the packages only, no build.
[ "${KIV_PACKAGES_ONLY:-0}" = 1 ] && exit 0

BUILD_DIR="${KIV_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${KIV_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
