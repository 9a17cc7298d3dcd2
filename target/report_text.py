#!/usr/bin/env python3
"""Puts the target's end-of-run report in the user's terms, line by line from stdin to stdout.

The image prints a float global as `var NAME float 0xBITS` (its IEEE single-precision bits: exact,
and nothing to format on the target); this writes `var NAME TEXT 0xBITS`, TEXT being the shortest
decimal that reads back as the same float, as tavrel-sim prints it (C++ std::to_chars: the fewest
significant digits, the nearest such decimal, in fixed or scientific notation whichever is
shorter, fixed on a tie, a whole number in fixed notation with its exact digits; `inf`, `-inf`,
`nan`, `-nan`). Every other line passes unchanged, as it
comes.
"""

import ctypes
import re
import struct
import sys

STRTOF = ctypes.CDLL(None).strtof
STRTOF.restype = ctypes.c_float
STRTOF.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
FLOAT_LINE = re.compile(r"^var (\S+) float 0x([0-9A-Fa-f]{8})$")


def bits_of(text):
    return struct.unpack("<I", struct.pack("<f", STRTOF(text.encode("ascii"), None)))[0]


def shortest(bits):
    value = struct.unpack("<f", struct.pack("<I", bits))[0]
    sign = "-" if bits >> 31 else ""
    if value != value:
        return sign + "nan"
    if value in (float("inf"), float("-inf")):
        return sign + "inf"
    if value == 0:
        return sign + "0"
    for digits in range(1, 10):
        scientific = "%.*e" % (digits - 1, abs(value))
        if bits_of(scientific) == bits & 0x7FFFFFFF:
            break
    mantissa, exponent = scientific.split("e")
    exponent = int(exponent)
    figures = mantissa.replace(".", "")
    if exponent >= len(figures) - 1:
        # A whole number: std::to_chars writes its exact digits, not the shortest ones padded.
        fixed = str(int(abs(value)))
    elif exponent >= 0:
        fixed = figures[:exponent + 1] + "." + figures[exponent + 1:]
    else:
        fixed = "0." + "0" * (-exponent - 1) + figures
    # std::to_chars writes at least two exponent digits, as printf does.
    text = fixed if len(fixed) <= len(scientific) else scientific
    return sign + text


def main():
    for line in sys.stdin:
        match = FLOAT_LINE.match(line.rstrip("\n"))
        if match:
            bits = int(match.group(2), 16)
            line = f"var {match.group(1)} {shortest(bits)} 0x{bits:08X}\n"
        sys.stdout.write(line)
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
