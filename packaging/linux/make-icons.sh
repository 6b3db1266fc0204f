#!/usr/bin/env bash
# Renders the application icon (org.kivreader.Uploader.svg, the vector form of
# assets/images/kiv-logo.png) at the hicolor theme's usual sizes into icons/.
# Run by hand after changing the SVG (needs rsvg-convert: librsvg2-bin); the
# PNGs are kept in the repository so that the build needs no renderer.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" org.kivreader.Uploader.svg -o "icons/${size}.png"
done
