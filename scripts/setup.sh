#!/usr/bin/env bash
# Installs the Debian packages the bridge needs. Safe to run again: apt is only consulted when
# something is missing.
# Usage: scripts/setup.sh [build|test]...
#   build: what building and running the bridge needs (scripts/run.sh)
#   test:  the test suite's, the Windows build's and the benchmark's tools, and the build list
#   (none): both
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libpng-dev
  libayatana-appindicator3-dev libsystemd-dev
  # run by the program itself: dialogs, notifications, opening pages and folders
  zenity libnotify-bin xdg-utils
)

test_packages=(
  git ccache
  libgtest-dev libgmock-dev googletest
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev wine wine64 nsis python3
  curl openssl mkcert libnss3-tools
  xvfb x11-apps imagemagick trayer xdotool tesseract-ocr tesseract-ocr-eng
  dbus-daemon
  nginx-light aria2 time tinyproxy
  chromium firefox-esr libnss3-tools nodejs
)

lists=("$@")
[ ${#lists[@]} -gt 0 ] || lists=(build test)
packages=()
want_npm=""
for list in "${lists[@]}"; do
  case "$list" in
    build) packages+=("${build_packages[@]}") ;;
    test) packages+=("${build_packages[@]}" "${test_packages[@]}"); want_npm=1 ;;
    *) echo "setup: unknown list $list (build or test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js from other sources brings its own npm; Debian's nodejs does not, and the browser
# test needs npm to install its driver.
if [ -n "$want_npm" ] && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
