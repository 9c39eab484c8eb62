#!/usr/bin/env bash
# check_imports.sh OBJDUMP LISTS BINARY...: fails when a binary imports a DLL
# that is not part of Windows, or a function by name that Windows XP's DLL
# does not export, or asks in its header for a subsystem newer than XP's 5.1
# (XP refuses to start such a program). LISTS holds one file per DLL
# (kernel32.txt: one exported name a line); a DLL without a list there cannot
# be checked and fails too.
set -u
objdump=$1; lists=$2; shift 2
system='^(kernel32|advapi32|user32|gdi32|shell32|ole32|oleaut32|msvcrt|ntdll|version|ws2_32|shlwapi|pdh|psapi|rpcrt4|secur32|userenv|crypt32|bcrypt|api-ms-win-.*)\.dll$'
status=0
for bin in "$@"; do
  name=$(basename "$bin")
  dump=$("$objdump" -p "$bin")
  subsystem=$(awk '/^MajorSubsystemVersion/ {major = $2} /^MinorSubsystemVersion/ {minor = $2}
                   END {print major "." minor}' <<<"$dump")
  if [[ ! $subsystem =~ ^[0-9]+\.[0-9]+$ ]]; then
    echo "$name: no subsystem version found"
    status=1
  elif [ "${subsystem%.*}" -gt 5 ] || { [ "${subsystem%.*}" -eq 5 ] && [ "${subsystem#*.}" -gt 1 ]; }; then
    echo "$name asks for subsystem version $subsystem, newer than Windows XP's 5.1"
    status=1
  fi
  dlls=$(awk '/DLL Name:/ {print $3}' <<<"$dump")
  if [ -z "$dlls" ]; then echo "$name: no import table found"; status=1; continue; fi
  for dll in $dlls; do
    lower=$(printf '%s' "$dll" | tr 'A-Z' 'a-z')
    if [[ ! $lower =~ $system ]]; then
      echo "$name imports $dll, which is not a Windows system DLL"
      status=1
    fi
  done
  # "DLL function" for every import by name; ordinal-only ones show <none>.
  imports=$(awk '/^The Import Tables/ {on = 1} /^The Export Tables|^PE File Base Relocations/ {on = 0}
                 on && /DLL Name:/ {dll = $3}
                 on && dll != "" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+/ && $3 != "<none>" {print dll, $3}' <<<"$dump")
  while read -r dll function; do
    [ -n "$dll" ] || continue
    list="$lists/$(printf '%s' "${dll%.*}" | tr 'A-Z' 'a-z').txt"
    if [ ! -f "$list" ]; then
      echo "$name imports $dll!$function; there is no list of what Windows XP's $dll exports"
      status=1
    elif ! grep -qxF "$function" "$list"; then
      echo "$name imports $dll!$function, which Windows XP does not export"
      status=1
    fi
  done <<<"$imports"
  echo "$name: subsystem $subsystem, $(echo $dlls), $(grep -c . <<<"$imports") functions by name"
done
exit $status
