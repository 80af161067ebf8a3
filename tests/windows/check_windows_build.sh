#!/usr/bin/env bash
# Checks the cross-built Windows executables: their resources, the core test suite under wine,
# and the command-line program under wine against a loopback catalogue server and with an image
# whose name does not match its content.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/mingw}
cli=$build/app/varnok-flasher-cli.exe
suite=$build/tests/varnok_tests.exe
scratch=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "-- resources of the executable"
python3 tests/windows/resource_dump.py "$cli"
window=$build/app/varnok-flasher.exe
if [ -f "$window" ]; then
  python3 tests/windows/resource_dump.py "$window"
fi
echo "-- DLLs the programs load before their first line runs"
python3 tests/windows/check_imports.py "$cli" $([ -f "$window" ] && echo "$window")

# A prefix of our own under build/, no display, no debug channels, and no Mono or Gecko
# installers: the first start only writes the prefix and cannot wait on a dialog.
export WINEPREFIX=$PWD/build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
timeout 300 wine wineboot --init </dev/null >/dev/null 2>&1
run_windows() { timeout 900 wine "$@" </dev/null; }

echo "-- the core test suite under wine"
echo "not here: raw disks (\\\\.\\PhysicalDriveN), PowerShell, diskpart and the WLAN service do not"
echo "exist under wine; the storage backend's scripts and parsers, the write-and-verify engine and"
echo "the Wi-Fi merge run against the suite's scripted command runner and file-backed fake disk."
# Side by side, as ctest runs the Linux suite (every test keeps to folders of its own): the one
# long test, an image past 4 GiB, in a process of its own, and the rest in one shard per processor.
suite_pids=()
suite_log() { echo "$scratch/suite-part-$1.log"; }
run_suite_part() {
  GTEST_FILTER=$1 GTEST_TOTAL_SHARDS=$2 GTEST_SHARD_INDEX=$3 run_windows "$suite" --gtest_brief=1 \
    >"$(suite_log "${#suite_pids[@]}")" 2>&1 &
  suite_pids+=($!)
}
long_tests='SlowImageTest.*'
run_suite_part "$long_tests" 1 0
shards=$(nproc)
for ((shard = 0; shard < shards; shard++)); do
  run_suite_part "-$long_tests" "$shards" "$shard"
done
suite_failed=0
for part in "${!suite_pids[@]}"; do
  wait "${suite_pids[$part]}" || suite_failed=1
  cat "$(suite_log "$part")"
done
((suite_failed == 0)) || { echo "the core test suite failed under wine" >&2; exit 1; }

window_tests=$build/tests/windows/host/varnok_webview2_tests.exe
if [ -f "$window_tests" ]; then
  echo "-- the window host under wine: fakes of WebView2, the Win32 window and its dialogs, the"
  echo "   real program against a stand-in runtime and without one"
  # Windows and message boxes need a display: a virtual one of its own. The wine server left by
  # the display-less runs above would keep its desktop without one, so it goes first, and the
  # one tied to the virtual display goes with it.
  wineserver -k 2>/dev/null || true
  DISPLAY= timeout 600 xvfb-run -a -s "-screen 0 1280x1024x24" wine "$window_tests" --gtest_brief=1 </dev/null
  wineserver -k 2>/dev/null || true
else
  echo "-- the window host: not built (no WebView2 SDK), skipped"
fi

echo "-- diagnose"
# Wine has no WebView2 runtime and no PowerShell: the text still names the program, the system
# and the elevation, and says why the listing failed instead of ending.
diagnosis=$(run_windows "$cli" diagnose)
echo "$diagnosis"
for line in 'program: varnok-flasher-cli ' 'system: Windows ' 'elevation: ' 'WebView2 runtime: ' 'disks:'; do
  grep -q "^$line" <<<"$diagnosis" || { echo "diagnose printed no line '$line'" >&2; exit 1; }
done
# Every disk wine shows is named with the one rule that leaves it out, never the list of guesses.
if grep -q 'not offered: the system runs from it, it holds no medium or no size' <<<"$diagnosis"; then
  echo "diagnose gave a disk no reason of its own" >&2
  exit 1
fi

echo "-- list_varnok_versions from a loopback catalogue server"
mkdir -p "$scratch/site/download"
cat >"$scratch/site/download/versions.yaml" <<'YAML'
varnok:
  7.0.9: http://127.0.0.1/varnok-7.0.9-0123456789abcdef.img
  7.0.10: {url: http://127.0.0.1/varnok-7.0.10-0123456789abcdef.img.gz, requiresAuth: true}
YAML
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$scratch/site" >"$scratch/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$scratch/server.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the loopback server did not start" >&2; exit 1; }
versions=$(run_windows "$cli" --catalogue-base "http://127.0.0.1:$port" invoke list_varnok_versions)
echo "$versions"
grep -q 'GET /download/versions.yaml' "$scratch/server.log" ||
  { echo "the catalogue was not read from the loopback server" >&2; exit 1; }
python3 - "$versions" <<'PY'
import json, sys
names = [entry["versionName"] for entry in json.loads(sys.argv[1])]
if names != ["7.0.10", "7.0.9"]:
    sys.exit(f"unexpected versions {names}")
PY

echo "-- start_flash with a wrongly named image"
# The three bytes "abc" hash to ba7816bf8f01cfea; the name claims another hash.
printf abc >"$scratch/varnok-1.0-0123456789abcdef.img"
# The start_flash request for the image at the Linux path $1.
flash_request() {
  python3 -c 'import json, sys; print(json.dumps({"request": {"imagePath": sys.argv[1],
    "targetDevice": "PhysicalDrive9", "ssid": "", "password": ""}}, ensure_ascii=False))' \
    "$(winepath -w "$1" 2>/dev/null)"
}
request=$(flash_request "$scratch/varnok-1.0-0123456789abcdef.img")
if answer=$(run_windows "$cli" invoke start_flash "$request" 2>&1); then
  echo "start_flash accepted a wrongly named image: $answer" >&2
  exit 1
fi
echo "$answer"
expected='Image integrity check failed: filename hash `0123456789abcdef` does not match calculated hash `ba7816bf8f01cfea`.'
case "$answer" in
  *"$expected"*) echo "integrity message as expected" ;;
  *) echo "expected the integrity message: $expected" >&2; exit 1 ;;
esac

echo "-- a PC without wlanapi.dll (Windows Server without its wireless feature)"
# Wine's wlanapi switched off: the scan says why, where the program used to end at its first call.
scan=$(WINEDLLOVERRIDES="$WINEDLLOVERRIDES;wlanapi=d" run_windows "$cli" wifi | tr -d '\r')
echo "$scan"
[ "$scan" = "Wi-Fi scanning is not available on this PC" ] ||
  { echo "expected the scan to say it is not available" >&2; exit 1; }

echo "-- DLLs of system names planted beside the command-line program"
# Each one marks a file when it is loaded, then refuses to load. The program runs from their
# folder, as one started from a Downloads folder does, and does what loads each of them: a Wi-Fi
# scan (wlanapi), an image's hash (bcrypt) and a catalogue over HTTP (libcurl's crypt32, winmm).
planted=$scratch/planted
mkdir -p "$planted"
x86_64-w64-mingw32-gcc-posix -shared -o "$planted/planted.dll" tests/windows/planted_dll.c
for name in bcrypt crypt32 winmm wlanapi; do cp "$planted/planted.dll" "$planted/$name.dll"; done
cp "$cli" "$planted/varnok-flasher-cli.exe"
marker=$planted/loaded.txt
(
  cd "$planted"
  export VARNOK_PLANTED_MARKER
  VARNOK_PLANTED_MARKER=$(winepath -w "$marker" 2>/dev/null)
  run_windows ./varnok-flasher-cli.exe wifi
  run_windows ./varnok-flasher-cli.exe invoke start_flash "$request" || true
  run_windows ./varnok-flasher-cli.exe --catalogue-base "http://127.0.0.1:$port" versions
) >/dev/null 2>&1 || { echo "the program failed beside the planted DLLs" >&2; exit 1; }
if [ -e "$marker" ]; then
  echo "a DLL planted beside the program was loaded" >&2
  exit 1
fi
echo "none of them was loaded"

echo "-- an image under a folder named Jürgen"
# The arguments come from the wide command line and the text goes to a console as UTF-16: the
# image is found (its hash is checked), and a missing one is named as written, also on a console
# (a terminal wine gives its console, which wraps long lines).
mkdir -p "$scratch/Jürgen"
printf abc >"$scratch/Jürgen/varnok-1.0-0123456789abcdef.img"
answer=$(run_windows "$cli" invoke start_flash "$(flash_request "$scratch/Jürgen/varnok-1.0-0123456789abcdef.img")" 2>&1) || true
echo "$answer"
case "$answer" in
  *"$expected"*) ;;
  *) echo "the image under Jürgen was not read" >&2; exit 1 ;;
esac
missing=$scratch/Jürgen/varnok-2.0-0123456789abcdef.img
for console in no yes; do
  if [ "$console" = yes ]; then
    answer=$(script -qec "timeout 120 wine '$cli' invoke start_flash '$(flash_request "$missing")'" \
      /dev/null </dev/null | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r\n') || true
  else
    answer=$(run_windows "$cli" invoke start_flash "$(flash_request "$missing")" 2>&1) || true
  fi
  echo "$answer"
  case "$answer" in
    *"Image file not found: $(winepath -w "$missing" 2>/dev/null)"*) ;;
    *) echo "the missing image was not named as written (console: $console)" >&2; exit 1 ;;
  esac
done

echo "-- an image on a letter this session has no drive for"
# What a drive the user mapped looks like to the copy run as administrator: the image is not
# found, and the answer says why and what to do instead.
letter=
for candidate in y x w v u t s r q p; do
  if [ ! -e "$WINEPREFIX/dosdevices/$candidate:" ]; then letter=${candidate^^}; break; fi
done
[ -n "$letter" ] || { echo "every letter is a drive in the wine prefix" >&2; exit 1; }
request=$(python3 -c 'import json, sys; print(json.dumps({"request": {"imagePath": sys.argv[1],
  "targetDevice": "PhysicalDrive9", "ssid": "", "password": ""}}))' \
  "$letter:\\images\\varnok-1.0-0123456789abcdef.img")
answer=$(run_windows "$cli" invoke start_flash "$request" 2>&1) || true
echo "$answer"
case "$answer" in
  *"Image file not found: $letter:\\images\\varnok-1.0-0123456789abcdef.img; $letter: is a network drive"*"local folder"*) ;;
  *) echo "an image on a letter without a drive was not explained" >&2; exit 1 ;;
esac
