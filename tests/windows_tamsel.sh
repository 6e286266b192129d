#!/usr/bin/env bash
# Cross-builds tamsel for Windows with MinGW-w64: runs the 64-bit build under
# Wine and checks its bytes, and checks that the 32-bit x86 build targets
# i386. Exits 77 (skipped) on a developer machine without the tools; under
# CI a missing tool is a failure.
set -euo pipefail

source_dir=$1
work_dir=$2

missing=()
for tool in x86_64-w64-mingw32-g++ i686-w64-mingw32-g++ wine objdump; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "windows check skipped: missing ${missing[*]} (make deps installs them)"
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
fi

fail() { echo "FAIL: $*"; exit 1; }

build() {  # build <name> <toolchain>
  cmake -S "$source_dir" -B "$work_dir/$1" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$2" >/dev/null
  cmake --build "$work_dir/$1" --target tamsel >/dev/null
}
build win32 mingw-i686.cmake
build win64 mingw-x86_64.cmake

objdump -f "$work_dir/win32/tamsel/tamsel.exe" | grep -q 'file format pei-i386' ||
  fail "the 32-bit build is not a 32-bit x86 Windows program"
objdump -f "$work_dir/win64/tamsel/tamsel.exe" | grep -q 'file format pei-x86-64' ||
  fail "the 64-bit build is not a 64-bit Windows program"

# Wine keeps its state under the prefix; it only needs HOME to exist.
export HOME=${HOME:-$work_dir}
out=$work_dir/wine-out.txt
status=0
WINEPREFIX=$work_dir/wineprefix WINEDEBUG=-all timeout 300 \
  wine "$work_dir/win64/tamsel/tamsel.exe" one "two words" >"$out" 2>"$work_dir/wine-err.txt" </dev/null ||
  status=$?
[[ $status == 0 ]] || fail "exit status $status under Wine"

expected=$'This is correct: 1010\r\nThis isn\'t: 1010.  Why?\r\n'
head_bytes=$(head -c ${#expected} "$out"; echo x)
[[ "${head_bytes%x}" == "$expected" ]] || { od -c "$out" | head; fail "the report lines differ"; }
rest=$(tail -c +$((${#expected} + 1)) "$out")
[[ -n "$rest" ]] || fail "nothing from the command interpreter's pause after the report"
[[ "$rest" != *"This is"* ]] || fail "a report line came after the pause"
echo "windows check passed: report lines, then the pause ('${rest//$'\r'/}'), exit status 0"
