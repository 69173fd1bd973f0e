#!/usr/bin/env bash
# Renders the application icon's PNGs at the hicolor theme's sizes from its SVG
# source. The PNGs are kept in the repository so that building and packaging
# need no SVG renderer; run this after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")/icons"
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" com.talvorin.desktop.svg \
    -o "hicolor/${size}x${size}/apps/com.talvorin.desktop.png"
done
