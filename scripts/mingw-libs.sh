#!/usr/bin/env bash
# Builds the Windows program's third-party libraries for x86_64-w64-mingw32 from Debian's own
# source packages: OpenSSL, libcurl and libpng (zlib is Debian's libz-mingw-w64-dev), and
# GoogleTest/GoogleMock from /usr/src/googletest. Static libraries only, no programs, tests or
# documentation: a machine without the cache builds them in a few minutes.
#
# The result lands in a cache folder outside the clone, named after the source versions, the
# compiler and this script, and is reused while they stay the same:
#   ${TOLVANE_MINGW_CACHE:-~/.cache/tolvane-mingw}/<key>/{include,lib,lib/cmake}
# The last line printed on stdout is that folder (everything else goes to stderr).
# Usage: scripts/mingw-libs.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
cache=${TOLVANE_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-mingw}
host=x86_64-w64-mingw32
jobs=$(nproc)
# Part of the cache key: raise it whenever a library's build options below change.
recipe=1
say() { echo "mingw-libs: $*" >&2; }

# A private apt configuration that knows only the source side of the machine's own Debian
# archives: no root needed, and the system's package lists and locks are left alone.
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/debian-src.sources" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
  -o APT::Sandbox::User=root)
sed -n 's/^Types:.*\bdeb\b.*$/Types: deb-src/;p' /etc/apt/sources.list.d/debian.sources >"$apt_dir/debian-src.sources.new"
if ! cmp -s "$apt_dir/debian-src.sources.new" "$apt_dir/debian-src.sources"; then
  mv "$apt_dir/debian-src.sources.new" "$apt_dir/debian-src.sources"
  rm -f "$apt_dir/updated"
else
  rm -f "$apt_dir/debian-src.sources.new"
fi
# Source lists are refreshed once a day; an offline machine goes on with the ones it has.
if [ -z "$(find "$apt_dir/updated" -mmin -1440 2>/dev/null)" ]; then
  say "refreshing Debian source lists"
  if apt-get -qq "${apt_opts[@]}" update >&2; then
    touch "$apt_dir/updated"
  elif [ ! -e "$apt_dir/updated" ]; then
    say "cannot read Debian's source lists"
    exit 1
  fi
fi

# Sources are kept in the cache. A package's version is the newest one the lists name that is
# already here or downloads now: mirrors may lag behind the lists they serve.
sources=$cache/sources
mkdir -p "$sources"
fetch_source() {
  local name=$1 v
  for v in $(apt-cache "${apt_opts[@]}" showsrc --only-source "$name" 2>/dev/null | sed -n 's/^Version: //p' |
    sort -u -r -V); do
    if [ -e "$sources/${name}_${v#*:}.ok" ] ||
      (cd "$sources" && apt-get -qq "${apt_opts[@]}" source --download-only "$name=$v" >/dev/null 2>&1); then
      touch "$sources/${name}_${v#*:}.ok"
      echo "$v"
      return 0
    fi
    say "$name $v: not downloadable, trying an older one"
  done
  say "no source package $name could be fetched"
  return 1
}
pkg_version() { dpkg-query -W -f '${Version}' "$1"; }

declare -A versions
for p in openssl curl libpng1.6; do
  versions[$p]=$(fetch_source "$p")
done
key_text="openssl=${versions[openssl]} curl=${versions[curl]} libpng1.6=${versions[libpng1.6]}
googletest=$(pkg_version googletest) zlib=$(pkg_version libz-mingw-w64-dev)
gcc=$(pkg_version g++-mingw-w64-x86-64-posix) recipe=$recipe toolchain=$(sha256sum <"$toolchain" | cut -c1-16)"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix=$cache/$key
if [ -e "$prefix/.complete" ]; then
  say "reusing $prefix"
  echo "$prefix"
  exit 0
fi

say "building into $prefix:"
echo "$key_text" | sed 's/^/  /' >&2
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
mkdir -p "$stage"

unpack() {
  local name=$1 version=$2
  quiet dpkg-source --no-check -x "$sources/${name}_${version#*:}.dsc" "$work/$name"
}

# Runs a build step quietly (third-party warnings are not ours to read); its output is shown
# only when it fails.
quiet() {
  local log=$work/step.log
  if ! "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    say "failed: $*"
    exit 1
  fi
}

cmake_lib() {
  local src=$1
  shift
  quiet cmake -S "$src" -B "$src/build-mingw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DTOLVANE_MINGW_PREFIX="$stage" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  quiet ninja -C "$src/build-mingw" -j"$jobs" install
}

say "OpenSSL ${versions[openssl]}"
unpack openssl "${versions[openssl]}"
# Only libcrypto and libssl; the providers are built in (no-module), nothing loads at run time.
quiet sh -c "cd '$work/openssl' && ./Configure mingw64 --prefix='$stage' --libdir=lib no-shared no-module no-dso \
  no-engine no-tests no-legacy no-ssl3 no-comp no-srp no-idea no-seed no-md2 no-rc5 no-whirlpool no-camellia \
  CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres"
quiet make -C "$work/openssl" -j"$jobs" build_libs
quiet make -C "$work/openssl" install_dev

say "curl ${versions[curl]}"
unpack curl "${versions[curl]}"
# Schannel is the TLS backend because it checks servers against the Windows certificate store,
# where the user's and the company's trusted roots live; OpenSSL would need a CA bundle file.
cmake_lib "$work/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_DISABLE_LDAP=ON \
  -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none

say "libpng ${versions[libpng1.6]}"
unpack libpng1.6 "${versions[libpng1.6]}"
cmake_lib "$work/libpng1.6" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DSKIP_INSTALL_PROGRAMS=ON \
  -DSKIP_INSTALL_EXECUTABLES=ON -DSKIP_INSTALL_FILES=ON

say "googletest $(pkg_version googletest)"
cp -r /usr/src/googletest "$work/googletest"
cmake_lib "$work/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

# Publish the whole prefix at once, so an interrupted build is never taken for a finished one.
touch "$stage/.complete"
printf '%s\n' "$key_text" >"$stage/key.txt"
rm -rf "$prefix"
mv "$stage" "$prefix"
say "done: $prefix"
echo "$prefix"
