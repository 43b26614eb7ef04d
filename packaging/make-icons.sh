#!/usr/bin/env bash
# Writes packaging/icons/<size>.png, the desktop icons of the Debian package, from every image
# in the Windows icon (src/app/assets/icon.ico); the 22 px one is the tray's own image and is
# installed from src/app/assets/icon.png directly. Run again (ImageMagick) after the icon changes.
set -euo pipefail
cd "$(dirname "$0")"
ico=../src/app/assets/icon.ico
rm -rf icons
mkdir icons
count=$(identify "$ico" | wc -l)
for ((i = 0; i < count; i++)); do
  size=$(identify -format '%w' "$ico[$i]")
  [ "$size" = 22 ] && continue
  convert "$ico[$i]" -strip "icons/$size.png"
done
ls icons
