#!/usr/bin/env bash
# check_imports.sh OBJDUMP BINARY...: fails when a binary imports a DLL that is
# not part of Windows.
set -u
objdump=$1; shift
system='^(kernel32|advapi32|user32|gdi32|shell32|ole32|oleaut32|msvcrt|ntdll|version|ws2_32|shlwapi|pdh|psapi|rpcrt4|secur32|userenv|crypt32|bcrypt|api-ms-win-.*)\.dll$'
status=0
for bin in "$@"; do
  dlls=$("$objdump" -p "$bin" | awk '/DLL Name:/ {print $3}')
  if [ -z "$dlls" ]; then echo "$bin: no import table found"; status=1; continue; fi
  for dll in $dlls; do
    lower=$(printf '%s' "$dll" | tr 'A-Z' 'a-z')
    if [[ ! $lower =~ $system ]]; then
      echo "$(basename "$bin") imports $dll, which is not a Windows system DLL"
      status=1
    fi
  done
  echo "$(basename "$bin"): $(echo $dlls)"
done
exit $status
