#!/usr/bin/env bash
# Runs the target image on QEMU's mps2-an386 with a wall-clock limit. The serial port's bytes go to
# standard output; the image's end-of-run report (stack high-water marks, heap, globals) and any
# error go to standard error through semihosting. The exit status is the image's own (0 the run
# ended at its duration, 2 a bad option, 3 the processor halted, 4 a processor fault, 5 a task's
# stack paint was used up), 124 when QEMU did not end within the limit, 1 when this script cannot
# run it.
#
# Usage: run-qemu.sh IMAGE [--timeout SECONDS] [IMAGE OPTIONS...]
# Image options: --duration TIME (ms or s), --set KEY=VALUE, --print-edges (see target/options.h).
#
# Time: QEMU counts instructions (-icount shift=5): every instruction takes 32 ns of virtual time,
# about 31 million a second, and SysTick and the timers run on that clock, so a run is the same
# every time whatever the host's load.
set -euo pipefail

fail() {
  echo "target-run: $*" >&2
  exit 1
}

(($# >= 1)) || fail "usage: run-qemu.sh IMAGE [--timeout SECONDS] [--duration TIME] [--set KEY=VALUE]... [--print-edges]"
image=$1
shift
[[ -f "$image" ]] || fail "no target image at $image (make target builds it)"
command -v qemu-system-arm >/dev/null || fail "qemu-system-arm not found (scripts/install-deps installs it)"

limit=120
args=()
while (($# > 0)); do
  case "$1" in
  --timeout)
    (($# >= 2)) || fail "--timeout needs a number of seconds"
    [[ "$2" =~ ^[1-9][0-9]{0,4}$ ]] || fail "--timeout needs a whole number of seconds, not '$2'"
    limit=$2
    shift 2
    ;;
  *)
    # QEMU hands the image one line split at spaces: a word may not hold any.
    [[ "$1" =~ ^[^[:space:]]+$ ]] || fail "an option may not be empty or contain spaces: '$1'"
    args+=("$1")
    shift
    ;;
  esac
done

# QEMU writes the serial bytes to a file, which never blocks it, and tail streams them to stdout
# as they come. A reader that stops reading (`| head`) then ends only tail; the run goes on to its
# end instead of stalling the emulated UART until the time limit.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/serial"
timeout --kill-after=5 "$limit" qemu-system-arm -M mps2-an386 -display none -monitor none \
  -serial file:"$work/serial" -semihosting-config enable=on,target=native \
  -icount shift=5,sleep=off -kernel "$image" -append "${args[*]}" &
qemu=$!
tail -c +1 -s 0.1 -f --pid="$qemu" "$work/serial" 2>/dev/null || true
status=0
wait "$qemu" || status=$?
if ((status == 124 || status == 137)); then
  echo "target-run: QEMU did not end within $limit s (raise --timeout, or shorten --duration)" >&2
  exit 124
fi
exit "$status"
