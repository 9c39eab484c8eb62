#!/usr/bin/env bash
# One-time machine set-up for building and testing on Debian 12 (run as root).
# Idempotent: a second run only checks what is already there.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache="$here/.cache"
stamp="$cache/setup.done"
pugi_version=1.13
mbedtls_version=2.28.3

need_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "setup: run as root (apt-get needs it)" >&2
    exit 1
  fi
}

have_all() {
  command -v i686-w64-mingw32-g++-posix >/dev/null &&
  command -v i686-w64-mingw32-g++-win32 >/dev/null &&
  command -v wine >/dev/null &&
  command -v cmake >/dev/null &&
  command -v ninja >/dev/null &&
  command -v python3 >/dev/null && command -v zip >/dev/null && command -v chromium >/dev/null &&
  command -v osslsigncode >/dev/null && command -v openssl >/dev/null &&
  dpkg -s wine32:i386 >/dev/null 2>&1 &&
  [ -f /usr/src/googletest/CMakeLists.txt ] &&
  ls "$cache"/pugixml-$pugi_version/src/pugixml.cpp >/dev/null 2>&1 &&
  ls "$cache"/mbedtls-$mbedtls_version/library/sha256.c >/dev/null 2>&1
}

if [ -f "$stamp" ] && have_all; then
  exit 0
fi
need_root

# Source entries mirror the machine's own binary entries, so no host is named here.
src_list=/etc/apt/sources.list.d/zz-patchwarden-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources &&
   ! grep -qs '^deb-src' /etc/apt/sources.list; then
  : > "$src_list.tmp"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [ "$f" = "$src_list" ] && continue
    # only Debian's own archive entries (they are signed by the Debian keyring)
    grep -q 'debian-archive-keyring' "$f" || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" >> "$src_list.tmp"
    echo >> "$src_list.tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' > /etc/apt/sources.list.d/zz-patchwarden-src.list || true
    [ -s /etc/apt/sources.list.d/zz-patchwarden-src.list ] || rm -f /etc/apt/sources.list.d/zz-patchwarden-src.list
  fi
  if [ -s "$src_list.tmp" ]; then mv "$src_list.tmp" "$src_list"; else rm -f "$src_list.tmp"; fi
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# g++-mingw-w64-i686 brings both thread models: posix for the tests and the
# stand-ins, win32 for linking the shipped binaries (they load on Windows XP).
apt-get install -y -qq --no-install-recommends \
  g++-mingw-w64-i686 g++-mingw-w64-i686-posix g++-mingw-w64-i686-win32 wine wine64 wine32:i386 cmake ninja-build make \
  googletest dpkg-dev xz-utils ca-certificates >/dev/null
# make rehearse (python3) and make dist (zip); the rehearsal report's browser
# test (chromium, headless: about 12 s and 122 MB more on a fresh set-up)
apt-get install -y -qq --no-install-recommends python3 zip chromium >/dev/null
# make dist's signing and its test (osslsigncode, openssl)
apt-get install -y -qq --no-install-recommends osslsigncode openssl >/dev/null

# pugixml source, compiled by our CMake
mkdir -p "$cache"
if ! ls "$cache"/pugixml-$pugi_version/src/pugixml.cpp >/dev/null 2>&1; then
  ( cd "$cache" && rm -rf pugixml-src && mkdir pugixml-src && cd pugixml-src &&
    apt-get source --download-only -qq pugixml >/dev/null &&
    tarball=$(ls pugixml_*.orig.tar.* | head -n1) &&
    tar -xf "$tarball" -C "$cache" )
  d=$(ls -d "$cache"/pugixml-$pugi_version* 2>/dev/null | head -n1)
  if [ "$d" != "$cache/pugixml-$pugi_version" ] && [ -n "$d" ]; then
    rm -rf "$cache/pugixml-$pugi_version"; mv "$d" "$cache/pugixml-$pugi_version"
  fi
fi
[ -f "$cache/pugixml-$pugi_version/src/pugixml.cpp" ] || { echo "setup: pugixml $pugi_version source missing" >&2; exit 1; }

# mbedtls source (its SHA-256 only), compiled by our CMake; the tarball's
# top folder is named after a commit, so it is moved to a fixed name.
if ! ls "$cache"/mbedtls-$mbedtls_version/library/sha256.c >/dev/null 2>&1; then
  ( cd "$cache" && rm -rf mbedtls-src && mkdir mbedtls-src && cd mbedtls-src &&
    apt-get source --download-only -qq mbedtls >/dev/null &&
    tarball=$(ls mbedtls_$mbedtls_version.orig.tar.* | head -n1) &&
    mkdir unpacked && tar -xf "$tarball" -C unpacked &&
    top=$(ls -d unpacked/*/ | head -n1) &&
    rm -rf "$cache/mbedtls-$mbedtls_version" && mv "$top" "$cache/mbedtls-$mbedtls_version" &&
    rm -rf unpacked )
fi
[ -f "$cache/mbedtls-$mbedtls_version/library/sha256.c" ] || { echo "setup: mbedtls $mbedtls_version source missing" >&2; exit 1; }

have_all || { echo "setup: something is still missing after installation" >&2; exit 1; }
touch "$stamp"
echo "setup: done"
