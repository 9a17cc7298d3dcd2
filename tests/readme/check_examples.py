#!/usr/bin/env python3
"""Runs README's examples and compares what they print with what README shows.

An example is a fenced block whose opening line is preceded by the line `<!-- example -->`:

    <!-- example -->
    ```console
    $ tavrel-sim --duration 1s --speed max --serial none --stats
    tavrel-sim summary
    ...
    ```

Lines starting with `$ ` are commands, run in turn by bash in a scratch directory that holds links
to the repository's scenarios/, campaigns/ and docs/, with the build's programs first on PATH. The
other lines are what the commands print (stdout and stderr together, in the order they come) up to
the next command. A line that is exactly `...` stands for any number of lines, none included.
A command whose status is not 0 shows it as a last line `[exit N]`.

usage: check_examples.py README BUILD_DIR
Exit status 0 when every example prints what README shows; 1 otherwise, naming each difference.
"""
import os
import re
import subprocess
import sys
import tempfile

MARK = "<!-- example -->"


def examples(readme_path):
    lines = open(readme_path, encoding="utf-8").read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        if lines[i].strip() == MARK:
            start = i + 1
            if start >= len(lines) or not lines[start].startswith("```"):
                raise SystemExit(f"{readme_path}:{i + 1}: an example mark not followed by a block")
            body = []
            j = start + 1
            while j < len(lines) and not lines[j].startswith("```"):
                body.append(lines[j])
                j += 1
            if j == len(lines):
                raise SystemExit(f"{readme_path}:{start + 1}: the example's block never closes")
            found.append((start + 2, body))
            i = j
        i += 1
    return found


def steps(first_line, body):
    """(line, command, expected lines) for each command of a block."""
    result = []
    for offset, line in enumerate(body):
        if line.startswith("$ "):
            result.append((first_line + offset, line[2:], []))
        elif result:
            result[-1][2].append(line)
        elif line.strip():
            raise SystemExit(f"README.md:{first_line + offset}: output before any command")
    return result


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
            ok = j < len(actual) and expected[i] == actual[j] and fit(i + 1, j + 1)
        memo[(i, j)] = ok
        return ok

    return fit(0, 0)


def main():
    if len(sys.argv) != 3:
        print("usage: check_examples.py README BUILD_DIR", file=sys.stderr)
        return 2
    readme, build = sys.argv[1], os.path.abspath(sys.argv[2])
    root = os.path.dirname(os.path.abspath(readme))
    found = examples(readme)
    if not found:
        print(f"{readme}: no examples marked {MARK}", file=sys.stderr)
        return 1
    failures = 0
    for first_line, body in found:
        with tempfile.TemporaryDirectory() as scratch:
            for name in ("scenarios", "campaigns", "docs"):
                if os.path.isdir(os.path.join(root, name)):
                    os.symlink(os.path.join(root, name), os.path.join(scratch, name))
            env = dict(os.environ, PATH=build + os.pathsep + os.environ.get("PATH", ""),
                       LC_ALL="C.UTF-8", COLUMNS="100")
            env.pop("TERM", None)
            for line, command, expected in steps(first_line, body):
                done = subprocess.run(["bash", "-c", command], cwd=scratch, env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, timeout=600)
                actual = done.stdout.decode("utf-8", "replace").split("\n")
                if actual and actual[-1] == "":
                    actual.pop()
                if done.returncode != 0:
                    actual.append(f"[exit {done.returncode}]")
                while expected and expected[-1] == "":
                    expected = expected[:-1]
                if not matches(expected, actual):
                    failures += 1
                    print(f"README.md:{line}: `{command}` printed:", file=sys.stderr)
                    for text in actual[:60]:
                        print(f"    {text}", file=sys.stderr)
                    if len(actual) > 60:
                        print(f"    ... {len(actual) - 60} more lines", file=sys.stderr)
                    print("  README shows:", file=sys.stderr)
                    for text in expected:
                        print(f"    {text}", file=sys.stderr)
    print(f"{len(found)} examples, {failures} commands differ from README")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
