#!/usr/bin/env bash
# Runs the target image on QEMU's mps2-an386 halted at its first instruction, with QEMU's gdb stub
# on a local TCP port, and gdb-multiarch loaded with the image's symbols and attached to it. The
# serial port's bytes go to OUT/serial.txt and the image's end-of-run report (and its bus trace)
# to OUT/report.txt, so neither mixes with the debugger's terminal. QEMU ends with the run, or when
# gdb quits. The exit status is gdb's; 1 when this script cannot start either.
#
# Usage: debug-qemu.sh IMAGE [--port N] [--out DIR] [--gdb-commands FILE] [IMAGE OPTIONS...]
#   --port N            the stub's port on 127.0.0.1 (default 3333)
#   --out DIR           where serial.txt and report.txt go (default the image's directory)
#   --gdb-commands FILE run gdb in batch mode on FILE instead of interactively
# Image options are target-run's (--duration, --set, --sps-samples, --trace-i2c, ...).
#
# Time stands still while gdb has the processor stopped: QEMU counts instructions (-icount), so a
# session sees the same run as target-run with the same options, apart from what gdb writes.
set -euo pipefail

fail() {
  echo "target-debug: $*" >&2
  exit 1
}

(($# >= 1)) || fail "usage: debug-qemu.sh IMAGE [--port N] [--out DIR] [--gdb-commands FILE] [IMAGE OPTIONS...]"
image=$1
shift
[[ -f "$image" ]] || fail "no target image at $image (make target builds it)"
command -v qemu-system-arm >/dev/null || fail "qemu-system-arm not found (scripts/install-deps test installs it)"
command -v python3 >/dev/null || fail "python3 not found (scripts/install-deps test installs it)"
command -v gdb-multiarch >/dev/null || fail "gdb-multiarch not found (scripts/install-deps test installs it)"

port=3333
out=$(dirname "$image")
commands=
args=()
while (($# > 0)); do
  case "$1" in
  --port)
    (($# >= 2)) || fail "--port needs a number"
    [[ "$2" =~ ^[1-9][0-9]{0,4}$ ]] && (($2 <= 65535)) || fail "--port needs a TCP port 1..65535, not '$2'"
    port=$2
    shift 2
    ;;
  --out)
    (($# >= 2)) || fail "--out needs a directory"
    [[ -d "$2" ]] || fail "--out: no directory '$2'"
    out=$2
    shift 2
    ;;
  --gdb-commands)
    (($# >= 2)) || fail "--gdb-commands needs a file"
    [[ -f "$2" ]] || fail "--gdb-commands: no file '$2'"
    commands=$2
    shift 2
    ;;
  --help | -h)
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    [[ "$1" =~ ^[^[:space:]]+$ ]] || fail "an option may not be empty or contain spaces: '$1'"
    args+=("$1")
    shift
    ;;
  esac
done

serial="$out/serial.txt"
report="$out/report.txt"
: >"$serial"
qemu-system-arm -M mps2-an386 -display none -monitor none -serial file:"$serial" \
  -semihosting-config enable=on,target=native -icount shift=5,sleep=off \
  -S -gdb tcp:127.0.0.1:"$port" -kernel "$image" -append "${args[*]}" 2>"$report" &
qemu=$!
trap 'kill "$qemu" 2>/dev/null || true; wait "$qemu" 2>/dev/null || true' EXIT
echo "target-debug: serial port in $serial, end-of-run report in $report" >&2
# gdb retries the connection until the stub listens (tcp auto-retry), for up to 30 s.
gdb=(gdb-multiarch -q -nx "$image" -ex "set tcp connect-timeout 30"
  -ex "target remote 127.0.0.1:$port")
status=0
if [[ -n "$commands" ]]; then
  "${gdb[@]}" -batch -x "$commands" </dev/null || status=$?
else
  "${gdb[@]}" || status=$?
fi
# gdb has quit: a run it left unfinished ends here. Then the report's floats gain their text.
kill "$qemu" 2>/dev/null || true
wait "$qemu" 2>/dev/null || true
trap - EXIT
python3 "$(dirname "$0")/report_text.py" <"$report" >"$report.text" && mv "$report.text" "$report"
exit "$status"
