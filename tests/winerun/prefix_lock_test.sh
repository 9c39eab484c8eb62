#!/usr/bin/env bash
# wine-run: the start of one prefix never waits for another's. The server
# start of prefix A is held up (the wineserver on PATH waits for a release
# file); a call in prefix B of the same build tree must end meanwhile, and A
# must end once released.
#   prefix_lock_test.sh <source folder> <scratch folder>
set -uo pipefail
src=$1
work=$2
rm -rf "$work" && mkdir -p "$work/fake" "$work/a" "$work/b" "$work/build"
touch "$work/a/.ready" "$work/b/.ready"

# Stand-ins for Wine's programs: wineserver -p of prefix A hangs until
# released; wine says where it ran.
cat >"$work/fake/wineserver" <<EOF
#!/bin/sh
if [ "\$WINEPREFIX" = "$work/a" ] && [ "\${1:-}" = "-p" ]; then
  touch "$work/a-starting"
  while [ ! -f "$work/release" ]; do sleep 0.1; done
fi
exit 0
EOF
cat >"$work/fake/wine" <<EOF
#!/bin/sh
echo "wine \$* in \$WINEPREFIX"
EOF
chmod +x "$work/fake/wineserver" "$work/fake/wine"
run() { PATH="$work/fake:$PATH" PW_BUILD_DIR="$work/build" WINEPREFIX="$work/$1" "$src/scripts/wine-run" probe; }

run a >"$work/a.out" 2>&1 &
a=$!
for _ in $(seq 100); do [ -f "$work/a-starting" ] && break; sleep 0.1; done
[ -f "$work/a-starting" ] || { echo "FAIL: prefix A never began its server start"; kill $a; exit 1; }

failures=0
b_out=$(timeout 20 bash -c "$(declare -f run); work='$work' src='$src' run b" 2>&1)
b_rc=$?
if [ $b_rc -ne 0 ] || [ "$b_out" != "wine probe in $work/b" ]; then
  echo "FAIL: a call in prefix B while A starts: exit $b_rc (124: it waited for A), output '$b_out'"
  failures=1
fi
touch "$work/release"
wait $a
a_rc=$?
if [ $a_rc -ne 0 ] || [ "$(cat "$work/a.out")" != "wine probe in $work/a" ]; then
  echo "FAIL: prefix A after its release: exit $a_rc, output '$(cat "$work/a.out")'"
  failures=1
fi
[ $failures -eq 0 ] && echo "PASS: prefix B ran while prefix A started"
exit $failures
