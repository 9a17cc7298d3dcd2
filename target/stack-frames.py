#!/usr/bin/env python3
"""Prints the largest stack frames of the target image, from GCC's -fstack-usage files.

Usage: stack-frames.py BUILD_DIR [COUNT]   (make target builds into build/target; COUNT 12)

One line a function, largest first (then by name): its frame in bytes, whether GCC could bound it
(`static`: a fixed frame; anything else is printed as GCC gives it), and the function, its
parameter lists left out. Frames are those of this build's own options (-Os, as the board's);
docs/target.md's stack section shows this output and a test checks that it still is.
"""

import os
import re
import sys


def short_name(function):
    """`uint8_t TwoWire::requestFrom(uint8_t, uint8_t)` as `TwoWire::requestFrom`; a lambda as
    its enclosing function's name with `::<lambda>`."""
    depth = 0
    for index, char in enumerate(function):
        if char == "<":
            depth += 1
        elif char == ">":
            depth -= 1
        elif char == "(" and depth == 0:
            name = function[:index].rsplit(" ", 1)[-1]
            return name + ("::<lambda>" if "::<lambda" in function[index:] else "")
    return function


def linked_objects(build_dir):
    """The objects the image's link read, as paths from the build folder (its map names them), or
    None without a map. A source since removed leaves its .su beside the others: it is not one."""
    map_file = os.path.join(build_dir, "tavrel-target.map")
    if not os.path.isfile(map_file):
        return None
    with open(map_file, encoding="utf-8", errors="replace") as f:
        return set(re.findall(r"(\S+\.obj)\b", f.read()))


def frames(build_dir):
    found = []
    linked = linked_objects(build_dir)
    for root, _, files in os.walk(build_dir):
        for name in files:
            if not name.endswith(".su"):
                continue
            su_path = os.path.relpath(os.path.join(root, name), build_dir)
            if linked is not None and su_path[:-len(".su")] + ".obj" not in linked:
                continue
            with open(os.path.join(root, name), encoding="utf-8") as f:
                for line in f:
                    location, size, kind = line.rstrip("\n").split("\t")
                    function = location.split(":", 3)[3]
                    found.append((int(size), kind, short_name(function)))
    return found


def main():
    if len(sys.argv) not in (2, 3) or not os.path.isdir(sys.argv[1]):
        print("usage: stack-frames.py BUILD_DIR [COUNT] (BUILD_DIR holds the image's .su files)",
              file=sys.stderr)
        return 2
    count = 12
    if len(sys.argv) == 3:
        if not sys.argv[2].isdigit() or int(sys.argv[2]) == 0:
            print(f"stack-frames.py: COUNT must be a positive whole number, not '{sys.argv[2]}'",
                  file=sys.stderr)
            return 2
        count = int(sys.argv[2])
    found = frames(sys.argv[1])
    if not found:
        print(f"stack-frames.py: no .su files under {sys.argv[1]} (make target builds them)",
              file=sys.stderr)
        return 1
    found.sort(key=lambda frame: (-frame[0], frame[2]))
    for size, kind, function in found[:count]:
        print(f"{size:5} {kind:7} {function}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
