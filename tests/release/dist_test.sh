#!/usr/bin/env bash
# make dist, as a release engineer and an administrator use it.
#   dist_test.sh unsigned|signed <source folder> <build folder> <scratch folder>
# unsigned: two runs give byte-identical zips, named and marked unsigned, whose
#   binaries and entries carry the commit's time; the build links without one.
# signed: with a throwaway code-signing certificate every binary's signature
#   verifies and covers its bytes, SHA256SUMS matches the signed files, a byte
#   changed after signing fails both checks, and the password is on no command
#   line and in no output; a wrong password builds no package.
set -uo pipefail
mode=$1
src=$2
build=$3
work=$4
rm -rf "$work" && mkdir -p "$work"
unset SIGN_PFX SIGN_PFX_PASSWORD TIMESTAMP_URL SOURCE_DATE_EPOCH
files=(patchwarden.exe wallmend.dll basicmend.dll)

failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
pass() { echo "ok   $1"; }
check() { if eval "$2"; then pass "$1"; else fail "$1"; fi; }

# pe_time <file>: the TimeDateStamp of the file's PE header, in seconds.
pe_time() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
pe = struct.unpack_from('<I', data, 0x3c)[0]
assert data[pe:pe + 4] == b'PE\0\0'
print(struct.unpack_from('<I', data, pe + 8)[0])
PY
}

commit_time=$(git -C "$src" log -1 --format=%ct 2>/dev/null || stat -c %Y "$build/bin/patchwarden.exe")

if [ "$mode" = unsigned ]; then
  for f in "${files[@]}"; do
    check "$f is linked without a time stamp" '[ "$(pe_time "$build/bin/$f")" = 0 ]'
  done
  bash "$src/scripts/dist.sh" "$build" "$work/one" > "$work/one.out" 2>&1 || fail "first dist run: $(cat "$work/one.out")"
  bash "$src/scripts/dist.sh" "$build" "$work/two" > "$work/two.out" 2>&1 || fail "second dist run: $(cat "$work/two.out")"
  zip1=$(ls "$work/one"/*.zip 2>/dev/null)
  zip2=$(ls "$work/two"/*.zip 2>/dev/null)
  check "the zip is named unsigned" '[[ "$zip1" == */patchwarden-8.3.120-unsigned.zip ]]'
  check "two runs give the same bytes" 'cmp -s "$zip1" "$zip2"'
  last=$(tail -n1 "$work/one.out")
  check "the last line names the zip and says unsigned" \
    '[[ "$last" == "dist: $zip1, unsigned"* ]]'
  mkdir -p "$work/x" && (cd "$work/x" && unzip -q "$zip1") || fail "unzip"
  pkg="$work/x/patchwarden-8.3.120"
  check "INSTALL.txt says the binaries are unsigned" 'grep -q "BINARIES OF THIS PACKAGE ARE UNSIGNED" "$pkg/INSTALL.txt"'
  check "INSTALL.txt has its version and no placeholder left" \
    'grep -q "^patchwarden 8.3.120" "$pkg/INSTALL.txt" && ! grep -q "@[A-Z]*@" "$pkg/INSTALL.txt"'
  check "SHA256SUMS matches the files" '(cd "$pkg" && sha256sum --quiet -c SHA256SUMS)'
  entries=$(TZ=UTC unzip -Z -T "$zip1" | awk '$NF ~ /^patchwarden-/ {print $(NF-1)}' | sort -u)
  check "every entry is dated from the commit" \
    '[ "$entries" = "$(TZ=UTC date -d "@$commit_time" +%Y%m%d.%H%M%S)" ] || [ "$entries" = "$(TZ=UTC date -d "@$((commit_time + 1))" +%Y%m%d.%H%M%S)" ]'
  for f in "${files[@]}"; do
    check "$f carries the commit's time" '[ "$(pe_time "$pkg/$f")" = "$commit_time" ]'
  done
  check "a package says its entries in a fixed order" \
    '[ "$(unzip -Z1 "$zip1" | tr "\n" " ")" = "patchwarden-8.3.120/patchwarden.exe patchwarden-8.3.120/wallmend.dll patchwarden-8.3.120/basicmend.dll patchwarden-8.3.120/INSTALL.txt patchwarden-8.3.120/SHA256SUMS " ]'
elif [ "$mode" = signed ]; then
  password='pa ss "w$rd'\''1'
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj "/CN=Throwaway Release Signer/O=Test" -addext "extendedKeyUsage=codeSigning" \
    -addext "keyUsage=critical,digitalSignature" >/dev/null 2>&1 || fail "openssl req"
  openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/signer.pfx" \
    -passout fd:3 3< <(printf '%s' "$password") || fail "openssl pkcs12"
  # A stand-in osslsigncode first on PATH writes down its command line.
  mkdir -p "$work/path"
  real=$(command -v osslsigncode)
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/argv.log"\nexec "%s" "$@"\n' "$work" "$real" > "$work/path/osslsigncode"
  chmod +x "$work/path/osslsigncode"

  mkdir -p "$work/out" && : > "$work/out/patchwarden-8.3.120-unsigned.zip"  # an earlier unsigned run's
  PATH="$work/path:$PATH" SIGN_PFX="$work/signer.pfx" SIGN_PFX_PASSWORD="$password" \
    bash "$src/scripts/dist.sh" "$build" "$work/out" > "$work/out.txt" 2>&1 || fail "dist run: $(cat "$work/out.txt")"
  zip=$(ls "$work/out"/*.zip 2>/dev/null)
  check "the zip is named without unsigned, and is the only one" \
    '[ "$(ls "$work/out")" = patchwarden-8.3.120.zip ]'
  check "the last line names the signer" \
    '[[ "$(tail -n1 "$work/out.txt")" == "dist: $zip, signed by CN = Throwaway Release Signer"* ]]'
  check "osslsigncode signed all three" '[ "$(grep -c "^sign " "$work/argv.log")" = 3 ]'
  check "the password is on no command line" '! grep -qF "w\$rd" "$work/argv.log"'
  check "the password is in no output" '! grep -qF "w\$rd" "$work/out.txt"'
  mkdir -p "$work/x" && (cd "$work/x" && unzip -q "$zip") || fail "unzip"
  pkg="$work/x/patchwarden-8.3.120"
  check "INSTALL.txt names the signature" \
    'grep -q "Authenticode signature" "$pkg/INSTALL.txt" && ! grep -q "UNSIGNED" "$pkg/INSTALL.txt"'
  for f in "${files[@]}"; do
    osslsigncode verify -CAfile "$work/cert.pem" -in "$pkg/$f" > "$work/verify-$f.txt" 2>&1
    status=$?
    check "$f: the signature verifies" \
      '[ $status = 0 ] && grep -q "Signature verification: ok" "$work/verify-$f.txt"'
    check "$f: the signature covers its bytes" \
      '! grep -q MISMATCH "$work/verify-$f.txt" && grep -q "Throwaway Release Signer" "$work/verify-$f.txt"'
  done
  check "SHA256SUMS matches the signed files" '(cd "$pkg" && sha256sum --quiet -c SHA256SUMS)'
  # One byte changed in the middle of the code after signing.
  target="$pkg/patchwarden.exe"
  offset=$(( $(stat -c %s "$target") / 2 ))
  byte=$(od -An -tu1 -j "$offset" -N1 "$target" | tr -d ' ')
  printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" | dd of="$target" bs=1 seek="$offset" conv=notrunc 2>/dev/null
  check "a changed byte fails the signature" '! osslsigncode verify -CAfile "$work/cert.pem" -in "$target" >/dev/null 2>&1'
  check "a changed byte fails SHA256SUMS" '! (cd "$pkg" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1)'

  SIGN_PFX="$work/signer.pfx" SIGN_PFX_PASSWORD="wrong" \
    bash "$src/scripts/dist.sh" "$build" "$work/wrong" > "$work/wrong.txt" 2>&1
  status=$?
  check "a wrong password fails the run" '[ $status != 0 ] && grep -q "cannot sign patchwarden.exe" "$work/wrong.txt"'
  check "a wrong password builds no package" '[ -z "$(ls "$work/wrong" 2>/dev/null)" ]'
else
  echo "usage: dist_test.sh unsigned|signed <source> <build> <scratch>" >&2
  exit 2
fi

if [ $failures -gt 0 ]; then echo "$failures check(s) failed"; exit 1; fi
echo "all checks passed"
