#!/usr/bin/python3
"""scripts/long-functions on C++ written to fool a brace scan: braces in strings, characters, raw
strings and comments, digit separators, braced member initialisers, lambdas given to variables,
long initialisers and enumerations that are not functions, attributes, and the limit itself.

  tests/style/long_functions_test.py scripts/long-functions"""
import os
import subprocess
import sys
import tempfile

# (name, source, --max, the lines it must print with FILE for the file's path)
CASES = [
    ("a function as long as the limit is not listed; one line more is",
     "int five() {\n  int a = 1;\n  a += 2;\n  return a;\n}\n"
     "int six() {\n  int a = 1;\n  a += 2;\n  a += 3;\n  return a;\n}\n",
     5, ["FILE:6: 6 lines: six"]),
    ("braces in literals and comments are not the body's",
     'const char* f() {\n  // }\n  /* } */\n  char c = \'}\';\n  return "}}";\n}\n'
     'const char* g() {\n  return R"x(}})x";\n}\n',
     3, ["FILE:1: 6 lines: f"]),
    ("a digit separator opens no character literal",
     "long big() {\n  long n = 1'000'000;\n  n += 0xFF'FF;\n  return n;\n}\nint after() {\n"
     "  int x = 1;\n  return x;\n}\n",
     3, ["FILE:1: 5 lines: big", "FILE:6: 4 lines: after"]),
    ("a constructor counts from its signature, past braced member initialisers",
     "struct S {\n  S(int a)\n      : a_{a},\n        b_(a) {\n    a_ += 1;\n  }\n  int a_;\n"
     "  int b_;\n};\n",
     3, ["FILE:2: 5 lines: S"]),
    ("member functions in classes and namespaces carry their qualified names",
     "namespace n {\nclass C {\npublic:\n  int get() const {\n    int v = 0;\n    return v;\n  }\n"
     "};\nbool C::operator==(const C& other) const {\n  (void)other;\n  return true;\n}\n}\n",
     3, ["FILE:4: 4 lines: get", "FILE:9: 4 lines: C::operator=="]),
    ("a lambda given to a variable counts as a function; initialisers and enumerations do not",
     "const auto on_line = [](int x) {\n  x += 1;\n  return x;\n};\n"
     "constexpr int kTable[] = {\n  1,\n  2,\n  3,\n};\nenum class E {\n  a,\n  b,\n  c,\n};\n",
     3, ["FILE:1: 4 lines: on_line"]),
    ("attributes before a function leave it a function",
     "__attribute__((noinline)) void Kernel::skip() {\n  int a = 0;\n  a += 1;\n}\n"
     "[[nodiscard]] int kept() {\n  int a = 0;\n  return a;\n}\n",
     3, ["FILE:1: 4 lines: Kernel::skip", "FILE:5: 4 lines: kept"]),
    ("a test macro is named with its arguments",
     "TEST(Suite, Case) {\n  int a = 0;\n  a += 1;\n}\n",
     3, ["FILE:1: 4 lines: TEST(Suite, Case)"]),
]


def main():
    script = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for index, (name, source, limit, expected) in enumerate(CASES):
            path = os.path.join(folder, f"case{index}.cpp")
            with open(path, "w", encoding="utf-8") as out:
                out.write(source)
            run = subprocess.run([sys.executable, script, "--max", str(limit), path],
                                 capture_output=True, text=True)
            lines = [line.replace(path, "FILE") for line in run.stdout.splitlines()]
            if lines != expected or run.returncode != (1 if expected else 0):
                print(f"FAIL {name}: exit {run.returncode}, printed {lines}, expected {expected}")
                failures += 1
        # A skipped file is not read; a path that is not there is a usage error.
        run = subprocess.run([sys.executable, script, "--max", "1", "--skip",
                              os.path.join(folder, "case0.cpp"), os.path.join(folder, "case0.cpp")],
                             capture_output=True, text=True)
        if run.returncode != 0 or run.stdout:
            print(f"FAIL --skip: exit {run.returncode}, printed {run.stdout!r}")
            failures += 1
        run = subprocess.run([sys.executable, script, os.path.join(folder, "missing")],
                             capture_output=True, text=True)
        if run.returncode != 2:
            print(f"FAIL a missing path: exit {run.returncode}, expected 2")
            failures += 1
    print(f"{len(CASES) + 2 - failures} of {len(CASES) + 2} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
