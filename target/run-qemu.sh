#!/usr/bin/env bash
# Runs the target image on QEMU's mps2-an386 with a wall-clock limit. The serial port's bytes go to
# standard output; the image's end-of-run report (stack high-water marks, heap, globals) and any
# error go to standard error through semihosting. The exit status is the image's own (0 the run
# ended at its duration, 2 a bad option, 3 the processor halted, 4 a processor fault, 5 a task's
# stack paint was used up), 124 when QEMU did not end within the limit, 1 when this script cannot
# run it.
#
# Usage: run-qemu.sh IMAGE [--timeout SECONDS] [IMAGE OPTIONS...]; --help lists the options.
# The report's floats, which the image gives as their bits, gain their shortest decimal text on the
# way (target/report_text.py).
#
# Time: QEMU counts instructions (-icount shift=5): every instruction takes 32 ns of virtual time,
# about 31 million a second, and SysTick and the timers run on that clock, so a run is the same
# every time whatever the host's load.
set -euo pipefail

fail() {
  echo "target-run: $*" >&2
  exit 1
}

usage() {
  cat <<'TEXT'
usage: make target-run ARGS="[OPTION]..."   (or target/run-qemu.sh IMAGE [OPTION]...)
Runs the sketch's image on QEMU's mps2-an386 (Cortex-M4F): serial bytes on stdout, the end-of-run
report on stderr.
  --duration TIME        virtual run time, a whole number of ms or s (default 10s, at most 1h)
  --set KEY=VALUE        a fixed input, decimal or 0x hex: adc1.code, adc2.code (0..0xFFFF or
                         -32768..-1), hdc1010.temperature_raw, hdc1010.humidity_raw,
                         opt3001.result_raw (0..0xFFFF), kernel.heap_bytes (0..55832)
  --change TIME:KEY=VALUE  adc1.code or adc2.code changes at TIME (in order of time, at most 16)
  --sps-samples CODE     the debug host's write of sps_samples (a decimal int) before the tasks
  --trace-i2c N          log the first N bus transactions on stderr
  --print-edges          print the formatter's edge values instead of running the node
  --timeout SECONDS      wall-clock limit for QEMU (default 120)
  --help                 this text
Exit status: 0 the run reached its duration, 1 QEMU could not start, 2 a bad option, 3 the
processor halted, 4 a processor fault, 5 a task used up its stack paint, 124 the time limit.
TEXT
}

for word in "$@"; do
  if [[ "$word" == --help || "$word" == -h ]]; then
    usage
    exit 0
  fi
done
(($# >= 1)) || fail "usage: run-qemu.sh IMAGE [OPTION]... (--help lists them)"
image=$1
shift
[[ -f "$image" ]] || fail "no target image at $image (make target builds it)"
command -v qemu-system-arm >/dev/null || fail "qemu-system-arm not found (scripts/install-deps test installs it)"
command -v python3 >/dev/null || fail "python3 not found (scripts/install-deps test installs it)"
here=$(dirname "$0")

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
# The report goes through the text filter as QEMU writes it; the script waits for the filter too.
mkfifo "$work/report"
python3 "$here/report_text.py" <"$work/report" >&2 &
filter=$!
timeout --kill-after=5 "$limit" qemu-system-arm -M mps2-an386 -display none -monitor none \
  -serial file:"$work/serial" -semihosting-config enable=on,target=native \
  -icount shift=5,sleep=off -kernel "$image" -append "${args[*]}" 2>"$work/report" &
qemu=$!
tail -c +1 -s 0.1 -f --pid="$qemu" "$work/serial" 2>/dev/null || true
status=0
wait "$qemu" || status=$?
wait "$filter" || true
if ((status == 124 || status == 137)); then
  echo "target-run: QEMU did not end within $limit s (raise --timeout, or shorten --duration)" >&2
  exit 124
fi
exit "$status"
