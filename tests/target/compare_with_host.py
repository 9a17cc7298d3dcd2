#!/usr/bin/env python3
"""The sketch on the Cortex-M4F (QEMU mps2-an386) against the host simulator.

Checks, one per invocation (the first argument):
  serial_equals_host      for each row of INPUTS (every rate code; fixed and changing codes), the
                          serial bytes from QEMU equal tavrel-sim's for the same inputs and
                          duration, the globals at the end are the same, and each converter's
                          conversion ends kept the simulator's rate (GRID_TOLERANCE_CYCLES)
  serial_equals_host_long the same over LONG_RUN_SECONDS for the rows of LONG_INPUTS, where a
                          converter running even a cycle a conversion slow shows in the bytes
  print_edges_equal_host  the formatter's edge table through the target's Print (Arm FPU
                          conversions) gives the host Print's text byte for byte
  i2c_equals_host         the bus transactions are the simulator's: in the same global order up to
                          the converters' first reads, and each task's own sequence after that
  heap_equals_host        with kernel heaps cut around what the node needs, both halt (or run) alike:
                          the same status, naming the same task and the same need, with the same
                          serial bytes
  stacks_within_budget    every task's stack high-water mark is at most 75 % of its 2,048 bytes
                          and is docs/target.md's figure; the frames it shows are the build's; the
                          heap holds exactly the tasks and their bus buffers
  bad_options             each row of BAD_OPTIONS is refused with one line and a non-zero status
  gdb_session             make target-debug's script: gdb-multiarch stops in a converter task's
                          loop, reads its reading and stack pointer, writes the rate code, and the
                          bus trace shows both converters reprogrammed

What is compared, and why it is sound: both machines keep the wire's exact rate (byte k of a busy
stretch ends 10 (k + 1) bit times after its first start bit) and end the same way: at the last
tick, with exactly the bytes whose stop bit had ended by then. So for the same inputs the target's
bytes are the host's, to the last, at every rate code, with fixed codes and with codes that change
during the run. The one difference the machines can show is named at SHIFT_BOUND_PS below: one
byte at the very end, and only when the shift of the byte grid that the two CPU models cause,
derived from both runs, is within the bound. The globals at the end (converter readings and bytes,
light, humidity, temperatures, rate codes) must be equal exactly: floats are compared as bits, the
host's shortest round-trip text read back with strtof.

Every QEMU run is bounded by the runner's wall-clock limit and ends through semihosting with a
status that is checked. A missing qemu-system-arm or cross compiler fails the check, naming it.
"""

import argparse
import concurrent.futures
import ctypes
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

RUN_SECONDS = 3
QEMU_LIMIT_S = 300
# 75 % of the 2,048-byte task stacks.
STACK_BUDGET = 2048 * 3 // 4
TASKS = ["loop", "loopAdc1Data", "loopAdc2Data", "loopDisplayData", "loophdc1010", "loopopt3001"]
# Kernel heap: each task's 80-byte record and 2,048-byte stack, and 80 bytes of bus buffers for
# each of the four tasks that use the bus.
EXPECTED_HEAP = 6 * (80 + 2048) + 4 * 80
LIGHT_LINES = b"before ending transmission\r\nreturn to life\r\n"

# One row per rate code 0..7 (8 to 860 conversions a second), written by the host before the tasks
# start (3 is the node's own), with converter codes at the ends of the signed range and around
# zero, and sensor registers at their ends and in between (OPT3001 exponents 0, 2, 11 and 15).
INPUTS = [
    {"sps_samples": "0", "adc1.code": "0x8000", "adc2.code": "0x7FFF",
     "hdc1010.temperature_raw": "0x6000", "hdc1010.humidity_raw": "0x7000",
     "opt3001.result_raw": "0x2271"},
    {"sps_samples": "1", "adc1.code": "0xFFFF", "adc2.code": "0", "hdc1010.temperature_raw": "0",
     "hdc1010.humidity_raw": "0", "opt3001.result_raw": "0"},
    {"sps_samples": "2", "adc1.code": "0", "adc2.code": "0xFFFF",
     "hdc1010.temperature_raw": "0xFFFF", "hdc1010.humidity_raw": "0xFFFF",
     "opt3001.result_raw": "0xFFFF"},
    {"adc1.code": "0x8000", "adc2.code": "0x7FFF", "hdc1010.temperature_raw": "0x6000",
     "hdc1010.humidity_raw": "0x7000", "opt3001.result_raw": "0x2271"},
    {"sps_samples": "4", "adc1.code": "0x7FFF", "adc2.code": "0x8000",
     "hdc1010.temperature_raw": "0x8000", "hdc1010.humidity_raw": "0x4000",
     "opt3001.result_raw": "0xB123"},
    {"sps_samples": "5", "adc1.code": "0x8001", "adc2.code": "0x0001",
     "hdc1010.temperature_raw": "0x1234", "hdc1010.humidity_raw": "0xABCD",
     "opt3001.result_raw": "0x0FFF"},
    {"sps_samples": "6", "adc1.code": "0xFB2E", "adc2.code": "0x0001",
     "hdc1010.temperature_raw": "0x6000", "hdc1010.humidity_raw": "0x7000",
     "opt3001.result_raw": "0x2271"},
    {"sps_samples": "7", "adc1.code": "0x8000", "adc2.code": "0x7FFF",
     "hdc1010.temperature_raw": "0x6000", "hdc1010.humidity_raw": "0x7000",
     "opt3001.result_raw": "0x2271"},
]
# Inputs that change during the run: converter codes stepping at given times (ms after time zero),
# at the node's own rate and at the wire-paced 860 a second. The target takes them as --change, the
# host as a step-hold csv: input in signed code units.
# The times keep 0.3 ms or more from every conversion end of both rows, and no read of the changed
# converter is under way within 0.3 ms before the first conversion that latches the new code: where
# the wire paces the reports, a read follows the report task rather than a ready edge, and one that
# close to that conversion could return the old code on one machine and the new on the other. The
# test checks both against the shift bound below, on the host's run.
CHANGES = [("1474ms", "adc1.code", "0x1234"), ("2174ms", "adc2.code", "0xFB2E"),
           ("2574ms", "adc1.code", "0x8000"), ("2674ms", "adc2.code", "0x7FFF")]
INPUTS += [dict(INPUTS[3], changes=CHANGES), dict(INPUTS[7], changes=CHANGES)]

# Long runs, at 250 and 475 conversions a second: rates at which a converter one cycle slow a
# period (at 475, also one whose period is rounded to whole cycles) falls a millisecond and more
# behind in a minute, and the bytes show it. The codes step through both ends of the range, then
# zero and -1, the last change just before the end, with the same clearances as CHANGES.
LONG_RUN_SECONDS = 60
LONG_CHANGES = [("7381ms", "adc1.code", "0x1234"), ("17221ms", "adc2.code", "0xFB2E"),
                ("29461ms", "adc1.code", "0x8000"), ("43501ms", "adc2.code", "0x7FFF"),
                ("51484ms", "adc1.code", "0x0000"), ("58981ms", "adc2.code", "0xFFFF")]
LONG_INPUTS = [dict(INPUTS[5], changes=LONG_CHANGES), dict(INPUTS[6], changes=LONG_CHANGES)]

# The converters' ready lines (board pins), by bus address, and the input that feeds each.
READY_PINS = {0x49: 32, 0x48: 31}
CONVERTER_OF_INPUT = {"adc1.code": 0x49, "adc2.code": 0x48}
# Conversions a second of each data-rate code (the converter's data sheet), and one cycle of the
# target's 25 MHz clock.
RATES_PER_SECOND = [8, 16, 32, 64, 128, 250, 475, 860]
CYCLE_PS = 40000
# How far the span from a converter's first conversion end to its last may be off the grid's: each
# end the timer makes falls within a cycle of its grid cycle (the image loads the timer from a
# reading of its time base), and each is read back within a cycle, so a span, the difference of
# two, is within two. A converter a cycle slow in every period is off by a cycle per conversion.
GRID_TOLERANCE_CYCLES = 2

COMPARED_VARS = ["light_reading", "humidity_g", "tempC_g", "tempF_g", "raw_adc_1", "raw_adc_2",
                 "data_adc_1[0]", "data_adc_1[1]", "data_adc_2[0]", "data_adc_2[1]", "sps_samples",
                 "previous_SPS"]
FLOAT_VARS = {"humidity_g", "tempC_g", "tempF_g", "raw_adc_1", "raw_adc_2"}

# Each is refused by the runner or by the image with one line and a non-zero status.
BAD_OPTIONS = [
    ["--bogus"],
    ["--set", "adc9.code=1"],
    ["--set", "adc1.code=0x10000"],
    ["--set", "adc1.code=-32769"],
    ["--set", "hdc1010.temperature_raw=-1"],
    ["--set", "opt3001.result_raw=12z"],
    ["--set", "kernel.heap_bytes=55833"],
    ["--set", "adc1.code"],
    ["--duration"],
    ["--duration", "5"],
    ["--duration", "0s"],
    ["--duration", "2h"],
    ["--sps-samples", "0x7"],
    ["--sps-samples", "2147483648"],
    ["--sps-samples"],
    ["--timeout", "x"],
    ["--set", "adc1.code=1 2"],
    ["--change", "1s:adc3.code=1"],
    ["--change", "5:adc1.code=1"],
    ["--change", "1s:adc1.code=0x10000"],
    ["--change", "1s-adc1.code"],
    ["--change", "2s:adc1.code=1", "--change", "1s:adc2.code=2"],
    ["--port", "1"],
]


class Failure(Exception):
    pass


def run_target(args, options):
    return subprocess.run([options.runner, options.image, "--timeout", str(QEMU_LIMIT_S), *args],
                          capture_output=True, check=False)


def target_args(settings):
    args = []
    for key, value in settings.items():
        if key == "changes":
            for at, name, code in value:
                args += ["--change", f"{at}:{name}={code}"]
        else:
            args += (["--sps-samples", value] if key == "sps_samples"
                     else ["--set", f"{key}={value}"])
    return args


def signed_code(text):
    code = int(text, 0)
    return code - 0x10000 if code >= 0x8000 else code


def host_command(settings, duration_ps, directory):
    """tavrel-sim's options for the same inputs; a changing code becomes a csv: file of steps."""
    command = ["--duration", f"{duration_ps}ps", "--speed", "max"]
    changes = settings.get("changes", [])
    for key, value in settings.items():
        if key == "changes":
            continue
        if key == "sps_samples":
            command += ["--host-write", f"0s:sps_samples={value}"]
        elif any(name == key for _, name, _ in changes):
            path = os.path.join(directory, key + ".csv")
            with open(path, "w", encoding="ascii") as f:
                f.write(f"0,{signed_code(value)}\n")
                for at, name, code in changes:
                    if name == key:
                        f.write(f"{int(at[:-2]) / 1000},{signed_code(code)}\n")
            command += ["--set", f"{key}=csv:{path}"]
        else:
            command += ["--set", f"{key}={value}"]
    return command


def target_run(settings, options, extra=(), seconds=RUN_SECONDS):
    args = ["--duration", f"{seconds}s", *target_args(settings), *extra]
    result = run_target(args, options)
    report = result.stderr.decode("ascii", "replace")
    if result.returncode != 0:
        raise Failure(f"target run {args} ended with status {result.returncode}:\n{report}")
    return result.stdout, parse_report(report)


def parse_report(text):
    report = {"stacks": {}, "heap": None, "vars": {}, "float_text": {}, "serial": None,
              "grids": {}}
    for line in text.splitlines():
        words = line.split()
        if len(words) == 4 and words[0] == "stack":
            report["stacks"][words[1]] = (int(words[2]), int(words[3]))
        elif len(words) == 3 and words[0] == "heap":
            report["heap"] = (int(words[1]), int(words[2]))
        elif len(words) >= 3 and words[0] == "var":
            # var NAME VALUE; a float's shortest text and then its bits.
            report["vars"][words[1]] = words[-1]
            if len(words) == 4:
                report["float_text"][words[1]] = words[2]
        elif len(words) == 3 and words[0] == "serial":
            report["serial"] = (int(words[1]), int(words[2]))
        elif len(words) == 5 and words[0] == "conversions":
            # conversions ADDRESS RATE_CODE ENDS CYCLES_FROM_FIRST_TO_LAST
            report["grids"][int(words[1], 16)] = tuple(int(word) for word in words[2:])
    if report["heap"] is None or not report["vars"] or report["serial"] is None:
        raise Failure("the target's end-of-run report is incomplete:\n" + text)
    return report


def host_run(settings, options, directory, duration_ps=None):
    """The serial bytes, the globals at the end, when the last byte's stop bit ended, and the
    timing the change times must keep clear of: every falling edge (the ready pulses among them),
    each converter's ready pulses and each converter's reads, as (start, end), by address."""
    duration_ps = duration_ps or RUN_SECONDS * 10**12
    serial_path = os.path.join(directory, "host-serial.bin")
    dump_path = os.path.join(directory, "host-vars.txt")
    trace_path = os.path.join(directory, "host-trace.jsonl")
    command = [options.sim, *host_command(settings, duration_ps, directory), "--serial",
               "file:" + serial_path, "--dump-vars=" + dump_path, "--trace", trace_path]
    result = subprocess.run(command, capture_output=True, check=False, timeout=QEMU_LIMIT_S)
    if result.returncode != 0:
        raise Failure(f"tavrel-sim {command} ended with status {result.returncode}:\n"
                      + result.stderr.decode("ascii", "replace"))
    with open(serial_path, "rb") as f:
        serial = f.read()
    values = {}
    with open(dump_path, encoding="ascii") as f:
        for line in f:
            name, _, value = line.strip().partition(" = ")
            values[name] = value
    last_end_ps = None
    timing = {"falling": [], "ready": {address: [] for address in READY_PINS},
              "reads": {address: [] for address in READY_PINS}}
    converter_of_pin = {pin: address for address, pin in READY_PINS.items()}
    with open(trace_path, encoding="ascii") as f:
        for line in f:
            if '"ev":"serial"' in line:
                last_end_ps = json.loads(line)["t_ps"]
            elif '"ev":"pin"' in line:
                event = json.loads(line)
                if event["level"] == 0:
                    timing["falling"].append(event["t_ps"])
                    if event["pin"] in converter_of_pin:
                        timing["ready"][converter_of_pin[event["pin"]]].append(event["t_ps"])
            elif '"ev":"i2c"' in line and '"op":"read"' in line:
                event = json.loads(line)
                if event["addr"] in READY_PINS:
                    timing["reads"][event["addr"]].append((event["t_ps"], event["end_ps"]))
    return serial, values, last_end_ps, timing


def split_reports(transcript, who):
    """The transcript's whole reports after the light lines; a last one cut short by the run's end
    is dropped."""
    if not transcript.startswith(LIGHT_LINES):
        raise Failure(f"{who}: the light sensor's two lines do not open the transcript: "
                      f"{transcript[:80]!r}")
    lines = transcript[len(LIGHT_LINES):].split(b"\r\n")
    # The last element is what follows the last CR LF: empty unless the run ended inside a line.
    whole_reports = (len(lines) - 1) // 4
    return [b"\r\n".join(lines[4 * i:4 * i + 4]) + b"\r\n" for i in range(whole_reports)]


STRTOF = ctypes.CDLL(None).strtof
STRTOF.restype = ctypes.c_float
STRTOF.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]


def float_bits(text):
    value = STRTOF(text.encode("ascii"), None)
    return "0x%08X" % struct.unpack("<I", struct.pack("<f", value))[0]


# A byte on the wire at 115200 baud: 10 bits.
BYTE_PS = 10 * 10**12 / 115200
# The one difference of the two machines the serial bytes can show. Each busy stretch of the wire
# begins when the report task writes into an empty ring, and how long the CPU takes from the
# conversion to that write is modelled differently (the simulator's cost per pass and per call,
# QEMU's instruction count): the wire's byte grid on the target is shifted from the host's by that
# difference. In these runs the target is up to 68 us ahead where the converters pace the reports
# and about 54 us behind where the wire does. When a stop bit ends that close to the run's last
# tick, it is inside the run on one machine and outside it on the other: that byte, and only that
# one, may be on one side alone. The test derives the shift from both machines' byte counts and
# last stop bits and bounds it by SHIFT_BOUND_PS, just under one byte's time, so a target that
# loses or adds bytes any other way, or whose wire drifts from the exact rate, fails.
SHIFT_BOUND_PS = 86 * 10**6


def expected_grid_span(rate_code, ends):
    """Cycles from the first conversion end to the last of `ends`, on the simulator's grid: end n
    falls n periods after the configuration write, on the nearest cycle (halves later)."""
    rate = RATES_PER_SECOND[rate_code]
    period_ps = (10**12 + rate // 2) // rate

    def cycle_of(n):
        return (n * period_ps + CYCLE_PS // 2) // CYCLE_PS

    return cycle_of(ends) - cycle_of(1)


def changes_too_close(settings, timing):
    """Change times the machines could place on different sides of a conversion (see CHANGES)."""
    problems = []
    for at, name, _ in settings.get("changes", []):
        at_ps = int(at[:-2]) * 10**9
        near = [t for t in timing["falling"] if abs(t - at_ps) <= SHIFT_BOUND_PS]
        if near:
            problems.append(f"a conversion ends {near[0] - at_ps} ps from the change of {name} "
                            f"at {at}")
        address = CONVERTER_OF_INPUT[name]
        first = next((t for t in timing["ready"][address] if t >= at_ps), None)
        if first is None:
            continue
        in_flight = [(start, end) for start, end in timing["reads"][address]
                     if start < first and end > first - SHIFT_BOUND_PS]
        if in_flight:
            start, end = in_flight[0]
            problems.append(f"a read of {name} runs from {start - first} to {end - first} ps "
                            f"around the first conversion after its change at {at}")
    return problems


def compare_row(settings, seconds, options):
    """One row's comparison over `seconds`: its problems and the line that says how it went."""
    problems = []
    end_ps = seconds * 10**12
    label = " ".join(f"{k}={v}" for k, v in settings.items() if k != "changes")
    if "changes" in settings:
        label += " with changing codes"
    if seconds != RUN_SECONDS:
        label += f", {seconds} s"
    with tempfile.TemporaryDirectory() as directory:
        host_serial, host_vars, host_last_ps, timing = host_run(settings, options, directory,
                                                                end_ps)
        # The host's bytes just after the end, for a target whose grid runs earlier.
        host_longer, _, _, _ = host_run(settings, options, directory, end_ps + 10**10)
    # The table's change times must keep clear of what the CPU models shift, or the row tests
    # nothing exact.
    problems += [f"[{label}] {problem}: move the change in the table"
                 for problem in changes_too_close(settings, timing)]
    target_serial, report = target_run(settings, options, seconds=seconds)
    sent, before_end_ns = report["serial"]
    if sent != len(target_serial):
        problems.append(f"[{label}] the target reports {sent} bytes sent, its port carried "
                        f"{len(target_serial)}")
    if not host_longer.startswith(host_serial):
        problems.append(f"[{label}] the host's longer run does not begin with its bytes")
    # Same bytes: the target's are the host's stream, cut at the target's own end.
    if not host_longer.startswith(target_serial):
        at = next((i for i in range(min(len(target_serial), len(host_longer)))
                   if target_serial[i] != host_longer[i]), len(host_longer))
        problems.append(f"[{label}] the transcripts part at byte {at}: host "
                        f"{host_longer[max(0, at - 20):at + 20]!r}, target "
                        f"{target_serial[max(0, at - 20):at + 20]!r}")
    extra = len(target_serial) - len(host_serial)
    # The shift of the byte grid that makes both counts right: the target's last stop bit is
    # the host's byte number len(target), moved by the shift.
    host_phase_ps = end_ps - host_last_ps if host_last_ps is not None else None
    target_phase_ps = before_end_ns * 1000
    shift_ps = (None if host_phase_ps is None or sent == 0
                else host_phase_ps - target_phase_ps - extra * BYTE_PS)
    if shift_ps is None:
        verdict = "identical" if extra == 0 else "differ"
        if extra != 0:
            problems.append(f"[{label}] host {len(host_serial)} bytes, target "
                            f"{len(target_serial)}, and no last stop bit to compare")
    elif abs(extra) > 1 or abs(shift_ps) > SHIFT_BOUND_PS:
        verdict = "differ"
        problems.append(f"[{label}] host {len(host_serial)} bytes, target "
                        f"{len(target_serial)}: the byte grids are {shift_ps / 1e6:.1f} us "
                        f"apart, more than the {SHIFT_BOUND_PS / 1e6:.0f} us the machines "
                        f"may differ by (host's last stop bit {host_phase_ps} ps before the "
                        f"end, target's {target_phase_ps} ps)")
    else:
        verdict = (f"{'identical' if extra == 0 else 'one byte more' if extra > 0 else 'one byte fewer'}"
                   f" (the target's last stop bit {shift_ps / 1e6:.1f} us "
                   f"{'earlier' if shift_ps < 0 else 'later'} than the host's)")
    try:
        split_reports(host_serial, "host")
        split_reports(target_serial, "target")
    except Failure as failure:
        problems.append(f"[{label}] {failure}")
    for name in COMPARED_VARS:
        host_value = host_vars.get(name)
        target_value = report["vars"].get(name)
        if host_value is None or target_value is None:
            problems.append(f"[{label}] {name} missing: host {host_value}, "
                            f"target {target_value}")
            continue
        expected = float_bits(host_value) if name in FLOAT_VARS else host_value
        if expected != target_value:
            problems.append(f"[{label}] {name}: host {host_value} ({expected}), "
                            f"target {target_value}")
        # The runner's text for a float is the host's own, character for character.
        if name in FLOAT_VARS and report["float_text"].get(name) != host_value:
            problems.append(f"[{label}] {name} reads {report['float_text'].get(name)} on the "
                            f"target, {host_value} on the host")
    # Each converter's conversion ends, as its timer fell, against the grid's arithmetic at the
    # rate code the node last sent.
    spans = []
    for address in READY_PINS:
        grid = report["grids"].get(address)
        if grid is None:
            problems.append(f"[{label}] no conversion grid for 0x{address:02X} in the report")
            continue
        rate_code, ends, span = grid
        if str(rate_code) != host_vars.get("previous_SPS"):
            problems.append(f"[{label}] 0x{address:02X} converts at rate code {rate_code}, the "
                            f"node sent {host_vars.get('previous_SPS')}")
            continue
        if ends < 2:
            problems.append(f"[{label}] 0x{address:02X}: {ends} conversion ends, too few to "
                            f"space")
            continue
        expected = expected_grid_span(rate_code, ends)
        spans.append(f"0x{address:02X} {span - expected:+d}")
        if abs(span - expected) > GRID_TOLERANCE_CYCLES:
            problems.append(f"[{label}] 0x{address:02X}: its {ends} conversion ends span {span} "
                            f"cycles, the grid {expected}: {span - expected:+d}")
    line = (f"[{label}] host {len(host_serial)} bytes, target {len(target_serial)}: {verdict}; "
            f"conversion grids off by {', '.join(spans) or 'nothing measured'} cycles")
    return problems, line


def check_serial(options):
    problems = []
    for settings in INPUTS:
        row_problems, line = compare_row(settings, RUN_SECONDS, options)
        problems += row_problems
        print(line, flush=True)
    if problems:
        raise Failure("\n".join(problems))


def check_serial_long(options):
    # One row a thread: each waits on its own QEMU and tavrel-sim runs.
    with concurrent.futures.ThreadPoolExecutor(len(LONG_INPUTS)) as pool:
        results = list(pool.map(lambda settings: compare_row(settings, LONG_RUN_SECONDS, options),
                                LONG_INPUTS))
    problems = []
    for row_problems, line in results:
        problems += row_problems
        print(line, flush=True)
    if problems:
        raise Failure("\n".join(problems))


def i2c_key(task, address, op, ok, data):
    return (task, address, op, ok, tuple(data))


def host_i2c(settings, options, directory):
    trace_path = os.path.join(directory, "host-trace.jsonl")
    command = [options.sim, "--duration", f"{RUN_SECONDS}s", "--speed", "max", "--serial", "none",
               "--trace", trace_path]
    for key, value in settings.items():
        if key == "sps_samples":
            command += ["--host-write", f"0s:sps_samples={value}"]
        else:
            command += ["--set", f"{key}={value}"]
    subprocess.run(command, capture_output=True, check=True, timeout=QEMU_LIMIT_S)
    events = []
    with open(trace_path, encoding="ascii") as f:
        for line in f:
            event = json.loads(line)
            if event["ev"] == "i2c":
                events.append(i2c_key(event["task"], event["addr"], event["op"], event["ok"],
                                      event["bytes"]))
    return events


def target_i2c(settings, options):
    args = ["--duration", f"{RUN_SECONDS}s", "--trace-i2c", "100000"]
    for key, value in settings.items():
        args += ["--sps-samples", value] if key == "sps_samples" else ["--set", f"{key}={value}"]
    result = run_target(args, options)
    if result.returncode != 0:
        raise Failure(f"target run {args} ended with status {result.returncode}")
    events = []
    for line in result.stderr.decode("ascii").splitlines():
        words = line.split()
        if words and words[0] == "i2c":
            events.append(i2c_key(words[1], int(words[2], 16), words[3], words[4] == "ok",
                                  [int(word, 16) for word in words[5:]]))
    return events


def check_i2c(options):
    """Up to the converters' first reads, every task wakes on the tick grid or at the end of a
    transfer, and the order follows from the kernel's FIFO queue, its sleep order and the bus
    lock's hand-over alone: it must be the same transaction for transaction. From then on the
    converters' ready edges land between ticks, and where a wake at a tick falls among them
    depends on CPU speed, so only each task's own sequence is compared (the shorter a prefix of
    the longer), which holds what every task sent and received."""
    problems = []
    for settings in (INPUTS[3], INPUTS[7]):
        label = " ".join(f"{k}={v}" for k, v in settings.items())
        with tempfile.TemporaryDirectory() as directory:
            host = host_i2c(settings, options, directory)
        target = target_i2c(settings, options)

        def start_up(events):
            for index, event in enumerate(events):
                if event[1] in (0x48, 0x49) and event[2] == "read":
                    return events[:index]
            return events

        if start_up(host) != start_up(target):
            problems.append(f"[{label}] start-up transactions differ:\n  host   "
                            + "\n  host   ".join(map(str, start_up(host))) + "\n  target "
                            + "\n  target ".join(map(str, start_up(target))))
        tasks = sorted({event[0] for event in host + target})
        for task in tasks:
            mine_host = [event for event in host if event[0] == task]
            mine_target = [event for event in target if event[0] == task]
            shared = min(len(mine_host), len(mine_target))
            if shared < 4:
                problems.append(f"[{label}] {task}: too few transactions (host {len(mine_host)}, "
                                f"target {len(mine_target)})")
            for index in range(shared):
                if mine_host[index] != mine_target[index]:
                    problems.append(f"[{label}] {task}: transaction {index} differs: host "
                                    f"{mine_host[index]}, target {mine_target[index]}")
                    break
        print(f"[{label}] {len(start_up(host))} start-up transactions in order; "
              f"{len(host)} host and {len(target)} target transactions in all")
    if problems:
        raise Failure("\n".join(problems))


# Kernel heap sizes around the node's needs: each task's record and stack take 2,128 bytes, the
# first bus call of each of four tasks 80 more, in creation and first-use order.
HEAP_CASES = [
    (5 * 2128 + 2127, "task", "loopopt3001"),  # the sixth task does not fit
    (6 * 2128, "the I2C context of task", "loopAdc1Data"),  # tasks fit, no bus buffers
    (6 * 2128 + 3 * 80, "the I2C context of task", "loopopt3001"),  # the fourth buffers
    (6 * 2128 + 4 * 80 - 1, "the I2C context of task", "loopopt3001"),  # one byte short
    (6 * 2128 + 4 * 80, None, None),  # exactly enough: the node runs
]
HOST_HALT = re.compile(r"no heap memory for (task|the I2C context of task) '([^']+)'")
TARGET_HALT = re.compile(r"no kernel heap for (task|the I2C context of task) (\S+)")


def check_heap(options):
    problems = []
    for heap, what, task in HEAP_CASES:
        setting = f"kernel.heap_bytes={heap}"
        with tempfile.TemporaryDirectory() as directory:
            serial_path = os.path.join(directory, "host-serial.bin")
            host = subprocess.run([options.sim, "--duration", "1s", "--speed", "max", "--serial",
                                   "file:" + serial_path, "--set", setting],
                                  capture_output=True, check=False, timeout=QEMU_LIMIT_S)
            with open(serial_path, "rb") as f:
                host_serial = f.read()
        target = run_target(["--duration", "1s", "--set", setting], options)
        expected_status = 0 if what is None else 3
        host_halt = HOST_HALT.search(host.stderr.decode("ascii", "replace"))
        target_halt = TARGET_HALT.search(target.stderr.decode("ascii", "replace"))
        host_named = host_halt.groups() if host_halt else (None, None)
        target_named = target_halt.groups() if target_halt else (None, None)
        if (host.returncode, host_named) != (expected_status, (what, task)):
            problems.append(f"[{setting}] host: status {host.returncode}, named {host_named}; "
                            f"expected {expected_status}, {(what, task)}")
        if (target.returncode, target_named) != (expected_status, (what, task)):
            problems.append(f"[{setting}] target: status {target.returncode}, named "
                            f"{target_named}; expected {expected_status}, {(what, task)}")
        if what is not None and host_serial != target.stdout:
            problems.append(f"[{setting}] serial bytes before the halt differ: host "
                            f"{host_serial[:80]!r}, target {target.stdout[:80]!r}")
    if problems:
        raise Failure("\n".join(problems))
    print(f"{len(HEAP_CASES)} heap sizes give the same end on both")


def check_print_edges(options):
    host = subprocess.run([options.print_edges_host], capture_output=True, check=True,
                          timeout=60).stdout
    result = run_target(["--print-edges"], options)
    if result.returncode != 0:
        raise Failure(f"--print-edges ended with status {result.returncode}: "
                      + result.stderr.decode("ascii", "replace"))
    host_lines = host.split(b"\r\n")
    target_lines = result.stdout.split(b"\r\n")
    if host_lines != target_lines:
        differences = [f"case {i}: host {h!r}, target {t!r}"
                       for i, (h, t) in enumerate(zip(host_lines, target_lines)) if h != t]
        if len(host_lines) != len(target_lines):
            differences.append(f"host printed {len(host_lines)} lines, target "
                               f"{len(target_lines)}")
        raise Failure("the formatter differs:\n" + "\n".join(differences))
    print(f"{len(host_lines) - 1} edge cases print the same on both")


# The runs behind docs/target.md's high-water table: the slowest, the node's own and the fastest rate code,
# converter codes at the far ends (the longest report lines) and the bus trace on (its line
# formatter runs in the tasks' bus calls).
STACK_RUNS = [
    {"sps_samples": rate, "adc1.code": "0x8000", "adc2.code": "0xFFFF"} for rate in ("0", "3", "7")
]
STACK_RUN_SECONDS = 5
STACK_ROW = re.compile(r"^\| (loop\w*) \| (\d+) \| ")
FRAMES_COMMAND = "target/stack-frames.py build/target"


def check_stacks(options):
    """Every task's deepest stack over STACK_RUNS stays within the budget and is the figure
    docs/target.md's table gives; the frames it shows are what -fstack-usage gives for this build;
    the heap holds exactly the tasks and their bus buffers."""
    problems = []
    deepest = {}
    for settings in STACK_RUNS:
        args = ["--duration", f"{STACK_RUN_SECONDS}s", *target_args(settings), "--trace-i2c",
                "1000000"]
        result = run_target(args, options)
        if result.returncode != 0:
            raise Failure(f"target run {args} ended with status {result.returncode}")
        report = parse_report(result.stderr.decode("ascii", "replace"))
        for task in TASKS:
            if task not in report["stacks"]:
                problems.append(f"no stack figure for task {task}")
                continue
            used, size = report["stacks"][task]
            deepest[task] = max(deepest.get(task, 0), used)
            if size != 2048:
                problems.append(f"{task}: stack of {size} bytes, not 2048")
        if report["heap"] != (EXPECTED_HEAP, 55832):
            problems.append(f"heap in use {report['heap']}, expected ({EXPECTED_HEAP}, 55832)")
    for task, used in deepest.items():
        print(f"stack {task}: at most {used} of 2048 bytes")
        if used > STACK_BUDGET:
            problems.append(f"{task}: {used} bytes used, over 75 % ({STACK_BUDGET})")
    with open(options.page, encoding="utf-8") as f:
        page = f.read()
    table = {m.group(1): int(m.group(2))
             for m in map(STACK_ROW.match, page.splitlines()) if m}
    if table != deepest:
        problems.append(f"{options.page}'s high-water table {table} is not what the runs reach: "
                        f"{deepest}")
    frames = subprocess.run([os.path.join(os.path.dirname(options.runner), "stack-frames.py"),
                             os.path.dirname(options.image)],
                            capture_output=True, check=False, timeout=60)
    block = f"$ {FRAMES_COMMAND}\n" + frames.stdout.decode("ascii")
    if frames.returncode != 0 or block not in page:
        problems.append(f"{options.page} does not show the build's frames as stack-frames.py "
                        "prints them:\n" + block + frames.stderr.decode("ascii", "replace"))
    if problems:
        raise Failure("\n".join(problems))


def check_bad_options(options):
    problems = []
    for args in BAD_OPTIONS:
        result = run_target(args, options)
        lines = result.stderr.decode("ascii", "replace").splitlines()
        if result.returncode == 0 or len(lines) != 1 or not re.match(
                r"^(tavrel-target|target-run): ", lines[0]):
            problems.append(f"{args}: status {result.returncode}, stderr {lines}")
        if result.stdout:
            problems.append(f"{args}: the serial port carried {result.stdout[:40]!r}")
    if problems:
        raise Failure("\n".join(problems))
    print(f"{len(BAD_OPTIONS)} bad command lines refused")


# The debugger's session: stop in converter 1's loop once it holds a reading (its flag says taken),
# read the reading and where the task's stack is, write the rate code as a debug probe does, and
# let the run go on to its end. The code 0x1234 is read as 4660.0; rate code 5 goes to both
# converters as configuration 0xC4A0 (pointer 0x01, then 0xC4 and 5 << 5).
GDB_SESSION = """\
break loopAdc1Data if interrupt_adc_1 == 2
continue
printf "raw_adc_1 %f\\n", raw_adc_1
printf "sp %u\\n", $sp
set $task = 'target::kernel::(anonymous namespace)::g_current'
printf "task %s %u %u\\n", $task->name, $task->stack_bottom, $task->stack_bytes
set var sps_samples = 5
delete
continue
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def check_gdb(options):
    if shutil.which("gdb-multiarch") is None:
        raise Failure("gdb-multiarch not found (scripts/install-deps test installs it)")
    debugger = os.path.join(os.path.dirname(options.runner), "debug-qemu.sh")
    with tempfile.TemporaryDirectory() as directory:
        commands = os.path.join(directory, "session.gdb")
        with open(commands, "w", encoding="ascii") as f:
            f.write(GDB_SESSION)
        result = subprocess.run([debugger, options.image, "--port", str(free_port()), "--out",
                                 directory, "--gdb-commands", commands, "--duration", "3s",
                                 "--trace-i2c", "3000", "--set", "adc1.code=0x1234"],
                                capture_output=True, check=False, timeout=QEMU_LIMIT_S)
        gdb_out = result.stdout.decode("ascii", "replace")
        with open(os.path.join(directory, "report.txt"), encoding="ascii") as f:
            report = f.read()
        with open(os.path.join(directory, "serial.txt"), "rb") as f:
            serial = f.read()
    problems = []
    if result.returncode != 0:
        problems.append(f"the session ended with status {result.returncode}: "
                        + result.stderr.decode("ascii", "replace"))
    reading = re.search(r"^raw_adc_1 (\S+)$", gdb_out, re.M)
    if reading is None or float(reading.group(1)) != 4660.0:
        problems.append(f"raw_adc_1 read as {reading and reading.group(1)}, expected 4660")
    sp = re.search(r"^sp (\d+)$", gdb_out, re.M)
    task = re.search(r"^task (\S+) (\d+) (\d+)$", gdb_out, re.M)
    if sp is None or task is None:
        problems.append("no stack pointer or task record in gdb's output:\n" + gdb_out)
    else:
        bottom, size = int(task.group(2)), int(task.group(3))
        if task.group(1) != "loopAdc1Data" or not bottom <= int(sp.group(1)) < bottom + size:
            problems.append(f"stopped in task {task.group(1)} with sp {sp.group(1)}, not on "
                            f"loopAdc1Data's stack [{bottom}, {bottom + size})")
    if "[Inferior 1 (process 1) exited normally]" not in gdb_out:
        problems.append("the run did not go on to its end after the session:\n" + gdb_out)
    # After the write, each converter is reprogrammed once, with rate code 5.
    for task_name, address in (("loopAdc1Data", "49"), ("loopAdc2Data", "48")):
        line = f"i2c {task_name} {address} write ok 01 c4 a0"
        if line not in report.splitlines():
            problems.append(f"no '{line}' in the bus trace")
    if "var previous_SPS 5" not in report.splitlines():
        problems.append("previous_SPS is not 5 at the end")
    if b"a\r\n4660.00\r\n" not in serial:
        problems.append(f"no report of 4660.00 on the serial port: {serial[-80:]!r}")
    if problems:
        raise Failure("\n".join(problems))
    print("gdb stopped in loopAdc1Data with raw_adc_1 = 4660 on its own stack; the written rate "
          "code reprogrammed both converters")


CHECKS = {
    "gdb_session": check_gdb,
    "serial_equals_host": check_serial,
    "serial_equals_host_long": check_serial_long,
    "print_edges_equal_host": check_print_edges,
    "i2c_equals_host": check_i2c,
    "heap_equals_host": check_heap,
    "stacks_within_budget": check_stacks,
    "bad_options": check_bad_options,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("--image", required=True)
    parser.add_argument("--runner", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--print-edges-host", required=True)
    parser.add_argument("--page", required=True,
                        help="the page with the stack table and frames (docs/target.md)")
    options = parser.parse_args()
    for tool in ("qemu-system-arm", "arm-none-eabi-g++"):
        if shutil.which(tool) is None:
            # make test installs both: a missing one is a broken set-up, not a reason to skip.
            print(f"{tool} not found (scripts/install-deps test installs it)", file=sys.stderr)
            return 1
    if not os.path.isfile(options.image):
        # The build makes it whenever the cross compiler is there.
        print(f"no target image at {options.image}", file=sys.stderr)
        return 1
    try:
        CHECKS[options.check](options)
    except Failure as failure:
        print(f"{options.check}: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
