#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# apt is only consulted when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libpng-dev
  libgtest-dev libgmock-dev googletest
  clang-14 libclang-rt-14-dev
  libayatana-appindicator3-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev wine wine64 nsis python3
  curl openssl mkcert
  xvfb x11-apps imagemagick trayer xdotool tesseract-ocr tesseract-ocr-eng
  zenity libnotify-bin xdg-utils
  nginx-light aria2 time
  chromium nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js from other sources brings its own npm; Debian's nodejs does not, and the browser
# test needs npm to install its driver.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
