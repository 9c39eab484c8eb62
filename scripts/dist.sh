#!/usr/bin/env bash
# make dist: the release package. dist/patchwarden-<version>.zip holds the three
# deliverables, a short text on installing them and SHA256SUMS over them; the
# version is the one the built controller stamps into a description (Config).
#
#   scripts/dist.sh <build folder> [<dist folder>]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
dist=${2:-$root/dist}
bin="$build/bin"
files=(patchwarden.exe wallmend.dll basicmend.dll)
for f in "${files[@]}"; do
  [ -f "$bin/$f" ] || { echo "dist: $bin/$f is missing; build first (make build)" >&2; exit 1; }
done
command -v zip >/dev/null || { echo "dist: zip is missing (make setup installs it)" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }

# The version: what Config writes to /setup/hotfix/Version.
printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<setup>\r\n</setup>\r\n' > "$stage/hotfix.xml"
"$build/wine-run" "$bin/patchwarden.exe" Config "/ConfigXml:$(winpath "$stage/hotfix.xml")" /Hash:dist \
  </dev/null >/dev/null 2>&1 || { echo "dist: patchwarden Config failed" >&2; exit 1; }
version=$(sed -n 's:.*<Version>\([^<]*\)</Version>.*:\1:p' "$stage/hotfix.xml" | head -n1)
[[ "$version" =~ ^[0-9]+(\.[0-9]+)*$ ]] || { echo "dist: no version in the description Config wrote" >&2; exit 1; }

name="patchwarden-$version"
mkdir -p "$stage/$name"
# Shipped without their debugging sections (the build keeps them).
strip=$(command -v i686-w64-mingw32-strip) || { echo "dist: i686-w64-mingw32-strip is missing" >&2; exit 1; }
for f in "${files[@]}"; do
  cp "$bin/$f" "$stage/$name/"
  "$strip" --strip-debug "$stage/$name/$f"
done
sed "s/@VERSION@/$version/g" "$root/scripts/dist-install.txt" | sed 's/$/\r/' > "$stage/$name/INSTALL.txt"
( cd "$stage/$name" && sha256sum "${files[@]}" INSTALL.txt > SHA256SUMS )
# Fixed dates and no extra attributes: the same build gives the same zip.
touch -d '2000-01-01 00:00:00 UTC' "$stage/$name" "$stage/$name"/*
mkdir -p "$dist"
rm -f "$dist/$name.zip"
( cd "$stage" && TZ=UTC zip -q -X -r "$dist/$name.zip" "$name" )
echo "dist: $dist/$name.zip"
( cd "$stage/$name" && sed 's/^/  /' SHA256SUMS )
