#!/usr/bin/env python3
"""Runs a page's examples (README.md, docs/*.md) and compares what they print with what the page
shows.

An example is a fenced block whose opening line is preceded by the line `<!-- example -->`:

    <!-- example -->
    ```console
    $ tavrel-sim --duration 1s --speed max --serial none --stats
    tavrel-sim summary
    ...
    ```

Lines starting with `$ ` are commands (a line ending in `\\` goes on on the next line), run in
turn by one bash, so a block's commands share its jobs and variables (`&`, `$!`, `kill %1`), in a
scratch directory that holds links to the repository's scenarios/, campaigns/, docs/, target/ and
tests/ and `build/normal` to the build, with the build's programs first on PATH: paths in an example are
relative to the repository's root, wherever the page is. The other lines are what the commands
print (stdout and stderr together, in the order they come) up to the next command. A line that is
exactly `...` stands for any number of lines, none included; within a line, `...` stands for any
text (a value that depends on the host's timing, a process id). A command whose status is not 0
shows it as a last line `[exit N]`. Jobs still running at the block's end are killed.

usage: check_examples.py PAGE BUILD_DIR
Exit status 0 when every example prints what PAGE shows; 1 otherwise, naming each difference.
"""
import os
import re
import subprocess
import sys
import tempfile

MARK = "<!-- example -->"
# The repository this script is in (tests/readme/): the examples' paths are the repository's.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def examples(page_path):
    lines = open(page_path, encoding="utf-8").read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        if lines[i].strip() == MARK:
            start = i + 1
            if start >= len(lines) or not lines[start].startswith("```"):
                raise SystemExit(f"{page_path}:{i + 1}: an example mark not followed by a block")
            body = []
            j = start + 1
            while j < len(lines) and not lines[j].startswith("```"):
                body.append(lines[j])
                j += 1
            if j == len(lines):
                raise SystemExit(f"{page_path}:{start + 1}: the example's block never closes")
            found.append((start + 2, body))
            i = j
        i += 1
    return found


def steps(page, first_line, body):
    """(line, command, expected lines) for each command of a block."""
    result = []
    continued = False
    for offset, line in enumerate(body):
        if continued:
            result[-1] = (result[-1][0], result[-1][1] + "\n" + line, [])
            continued = line.endswith("\\")
        elif line.startswith("$ "):
            result.append((first_line + offset, line[2:], []))
            continued = line.endswith("\\")
        elif result:
            result[-1][2].append(line)
        elif line.strip():
            raise SystemExit(f"{page}:{first_line + offset}: output before any command")
    return result


def line_fits(expected, actual):
    if "..." not in expected:
        return expected == actual
    pattern = ".*".join(re.escape(piece) for piece in expected.split("..."))
    return re.fullmatch(pattern, actual) is not None


END = "@@tavrel-example-end"


def run_block(commands, cwd, env):
    """Runs a block's commands in one bash; returns (output lines, status) for each command."""
    script = ["exec 2>&1 </dev/null"]
    for command in commands:
        script.append(command)
        script.append(f'printf "\\n{END} %d@@\\n" $?')
    script.append("kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; true")
    done = subprocess.run(["bash", "-c", "\n".join(script)], cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, timeout=600)
    text = done.stdout.decode("utf-8", "replace")
    pieces = re.split(re.escape(END) + r" (\d+)@@\n", text)
    results = []
    for index in range(len(commands)):
        if 2 * index + 1 >= len(pieces):
            results.append(([f"[the block's shell ended here: {pieces[-1]!r}]"], 0))
            continue
        output, status = pieces[2 * index], int(pieces[2 * index + 1])
        # The marker starts with a newline of its own; output that ended its last line has two.
        if output.endswith("\n"):
            output = output[:-1]
        if output.endswith("\n"):
            output = output[:-1]
        results.append((output.split("\n") if output else [], status))
    return results


def matches(expected, actual):
    """Whether `actual` lines fit `expected`, where a line `...` matches any run of lines."""
    memo = {}

    def fit(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(expected):
            ok = j == len(actual)
        elif expected[i] == "...":
            ok = any(fit(i + 1, k) for k in range(j, len(actual) + 1))
        else:
            ok = j < len(actual) and line_fits(expected[i], actual[j]) and fit(i + 1, j + 1)
        memo[(i, j)] = ok
        return ok

    return fit(0, 0)


def main():
    if len(sys.argv) != 3:
        print("usage: check_examples.py PAGE BUILD_DIR", file=sys.stderr)
        return 2
    page_path, build = sys.argv[1], os.path.abspath(sys.argv[2])
    page = os.path.relpath(os.path.abspath(page_path), ROOT)
    found = examples(page_path)
    if not found:
        print(f"{page}: no examples marked {MARK}", file=sys.stderr)
        return 1
    failures = 0
    for first_line, body in found:
        with tempfile.TemporaryDirectory() as scratch:
            for name in ("scenarios", "campaigns", "docs", "target", "tests"):
                if os.path.isdir(os.path.join(ROOT, name)):
                    os.symlink(os.path.join(ROOT, name), os.path.join(scratch, name))
            env = dict(os.environ, PATH=build + os.pathsep + os.environ.get("PATH", ""),
                       LC_ALL="C.UTF-8", COLUMNS="100")
            env.pop("TERM", None)
            os.makedirs(os.path.join(scratch, "build"))
            os.symlink(build, os.path.join(scratch, "build", "normal"))
            block = steps(page, first_line, body)
            outputs = run_block([command for _, command, _ in block], scratch, env)
            for (line, command, expected), (actual, status) in zip(block, outputs):
                if status != 0:
                    actual.append(f"[exit {status}]")
                while expected and expected[-1] == "":
                    expected = expected[:-1]
                if not matches(expected, actual):
                    failures += 1
                    print(f"{page}:{line}: `{command}` printed:", file=sys.stderr)
                    for text in actual[:60]:
                        print(f"    {text}", file=sys.stderr)
                    if len(actual) > 60:
                        print(f"    ... {len(actual) - 60} more lines", file=sys.stderr)
                    print(f"  {page} shows:", file=sys.stderr)
                    for text in expected:
                        print(f"    {text}", file=sys.stderr)
    print(f"{page}: {len(found)} examples, {failures} commands differ from what it shows")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
