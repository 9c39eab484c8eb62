#!/usr/bin/env bash
# make dist: the release package. dist/patchwarden-<version>.zip holds the three
# deliverables, a short text on installing and checking them and SHA256SUMS over
# them; the version is the one the built controller stamps into a description
# (Config).
#
#   scripts/dist.sh <build folder> [<dist folder>]
#
# Signing: with SIGN_PFX=<PKCS#12 file> in the environment the three binaries
# are signed (Authenticode, SHA-256, osslsigncode) before they are summed and
# packed. The file's password is read from the environment variable
# SIGN_PFX_PASSWORD and handed to osslsigncode through a pipe, never on a
# command line or in a file. TIMESTAMP_URL=<url> has each signature time-stamped
# by that server. Without SIGN_PFX the package is built unsigned and says so:
# its name ends in -unsigned, and so do INSTALL.txt and the last line printed.
#
# The same build gives the same unsigned package: the binaries are linked
# without a time stamp, strip writes the commit's time (SOURCE_DATE_EPOCH) into
# their headers, and the zip's entries carry that time and no extra attributes.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
dist=${2:-$root/dist}
bin="$build/bin"
files=(patchwarden.exe wallmend.dll basicmend.dll)
fail() { echo "dist: $*" >&2; exit 1; }
for f in "${files[@]}"; do
  [ -f "$bin/$f" ] || fail "$bin/$f is missing; build first (make build)"
done
command -v zip >/dev/null || fail "zip is missing (make setup installs it)"
strip=$(command -v i686-w64-mingw32-strip) || fail "i686-w64-mingw32-strip is missing"
pfx=${SIGN_PFX:-}
if [ -n "$pfx" ]; then
  [ -f "$pfx" ] || fail "SIGN_PFX: no such file: $pfx"
  command -v osslsigncode >/dev/null || fail "osslsigncode is missing (make setup installs it)"
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }

# The package's time: the commit's, unless the caller fixes one; a tree that
# is not a git checkout takes the time of the built controller.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || stat -c %Y "$bin/patchwarden.exe")
fi
[[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || fail "SOURCE_DATE_EPOCH is not a number of seconds: $SOURCE_DATE_EPOCH"
export SOURCE_DATE_EPOCH

# The version: what Config writes to /setup/hotfix/Version.
printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<setup>\r\n</setup>\r\n' > "$stage/hotfix.xml"
"$build/wine-run" "$bin/patchwarden.exe" Config "/ConfigXml:$(winpath "$stage/hotfix.xml")" /Hash:dist \
  </dev/null >/dev/null 2>&1 || fail "patchwarden Config failed"
version=$(sed -n 's:.*<Version>\([^<]*\)</Version>.*:\1:p' "$stage/hotfix.xml" | head -n1)
[[ "$version" =~ ^[0-9]+(\.[0-9]+)*$ ]] || fail "no version in the description Config wrote"

name="patchwarden-$version"
mkdir -p "$stage/$name"
# Shipped without their debugging sections (the build keeps them).
for f in "${files[@]}"; do
  cp "$bin/$f" "$stage/$name/"
  "$strip" --strip-debug "$stage/$name/$f"
done

# sign_binary <file> <description>: signs the file in place; the password goes
# through a pipe that only osslsigncode reads.
sign_binary() {
  local file=$1 signed="$stage/signed.tmp" log="$stage/sign.log"
  local args=(sign -pkcs12 "$pfx" -h sha256 -n "$2")
  [ -z "${SIGN_PFX_PASSWORD+set}" ] || args+=(-readpass /dev/fd/3)
  # the Authenticode form of time stamp (-t), which Windows XP reads too
  [ -z "${TIMESTAMP_URL:-}" ] || args+=(-t "$TIMESTAMP_URL")
  rm -f "$signed"
  if ! osslsigncode "${args[@]}" -in "$file" -out "$signed" >"$log" 2>&1 \
       3< <(printf '%s' "${SIGN_PFX_PASSWORD:-}"); then
    sed 's/^/  /' "$log" >&2
    fail "cannot sign $(basename "$file") with $pfx"
  fi
  mv "$signed" "$file"
}

# The subject of the certificate in the PKCS#12 file (OpenSSL 3 reads files
# with the old ciphers only with -legacy).
signer_subject() {
  openssl pkcs12 -in "$pfx" -nokeys -clcerts -passin fd:3 "$@" 2>/dev/null \
    3< <(printf '%s' "${SIGN_PFX_PASSWORD:-}") | openssl x509 -noout -subject -nameopt oneline 2>/dev/null |
    sed -n 's/^subject= *//p' | grep .
}

if [ -n "$pfx" ]; then
  for f in "${files[@]}"; do sign_binary "$stage/$name/$f" "patchwarden $version"; done
  signer=$(signer_subject || signer_subject -legacy || true)
  signature="The three binaries carry an Authenticode signature (SHA-256) by
${signer:-the publisher}."
  zipname="$name.zip"
  state="signed by ${signer:-$pfx}"
else
  signature="THE BINARIES OF THIS PACKAGE ARE UNSIGNED: they carry no Authenticode
signature, so check them against SHA256SUMS from a source you trust."
  zipname="$name-unsigned.zip"
  state="unsigned (make dist SIGN_PFX=<file> signs the binaries)"
fi

# INSTALL.txt: the version and the signature paragraph filled in, CR LF lines.
printf '%s\n' "$signature" > "$stage/signature.txt"
awk -v version="$version" -v sigfile="$stage/signature.txt" '
  /^@SIGNATURE@$/ { while ((getline line < sigfile) > 0) print line; next }
  { gsub(/@VERSION@/, version); print }' "$root/scripts/dist-install.txt" |
  sed 's/$/\r/' > "$stage/$name/INSTALL.txt"
# The sums cover the files as shipped, signatures included.
( cd "$stage/$name" && sha256sum "${files[@]}" INSTALL.txt > SHA256SUMS )

# The commit's time on every entry, a fixed order and no extra attributes.
touch -d "@$SOURCE_DATE_EPOCH" "$stage/$name" "$stage/$name"/*
mkdir -p "$dist"
# A package of the other kind from an earlier run would sit beside this one.
rm -f "$dist/$name.zip" "$dist/$name-unsigned.zip"
( cd "$stage" && TZ=UTC zip -q -X -D "$dist/$zipname" \
    "$name/${files[0]}" "$name/${files[1]}" "$name/${files[2]}" "$name/INSTALL.txt" "$name/SHA256SUMS" )
( cd "$stage/$name" && sed 's/^/  /' SHA256SUMS )
echo "dist: $dist/$zipname, $state"
