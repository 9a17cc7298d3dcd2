#!/usr/bin/env python3
"""Reads a JUnit XML file with xml.etree and prints its structure, one line per element:

    testsuites tests=N failures=F errors=E skipped=S
    testsuite NAME tests=N failures=F
    testcase NAME | line L | passed            (or failure: MESSAGE, error: ..., skipped: ...)

Exits 1 with the parser's message when the file is not well-formed XML, or when a count does not
match the elements it counts.
"""
import sys
import xml.etree.ElementTree as ElementTree


def main(path):
    try:
        root = ElementTree.parse(path).getroot()
    except ElementTree.ParseError as problem:
        print(f"not well-formed: {problem}")
        return 1
    if root.tag != "testsuites":
        print(f"root is {root.tag}")
        return 1
    lines = [
        "testsuites " + " ".join(f"{key}={root.get(key)}" for key in ("tests", "failures", "errors", "skipped"))
    ]
    totals = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
    for suite in root:
        if suite.tag != "testsuite":
            print(f"unexpected {suite.tag}")
            return 1
        cases = suite.findall("testcase")
        failed = [case for case in cases if case.find("failure") is not None]
        if int(suite.get("tests")) != len(cases) or int(suite.get("failures")) != len(failed):
            print(f"counts of {suite.get('name')!r} do not match its cases")
            return 1
        totals["tests"] += len(cases)
        totals["failures"] += len(failed)
        totals["errors"] += sum(1 for case in cases if case.find("error") is not None)
        totals["skipped"] += sum(1 for case in cases if case.find("skipped") is not None)
        lines.append(f"testsuite {suite.get('name')} tests={len(cases)} failures={len(failed)}")
        for case in cases:
            outcome = "passed"
            for kind in ("failure", "error", "skipped"):
                element = case.find(kind)
                if element is not None:
                    if kind != "skipped" and element.text != element.get("message"):
                        print(f"{kind} text and message differ in {case.get('name')!r}")
                        return 1
                    outcome = f"{kind}: {element.get('message')}"
            lines.append(f"testcase {case.get('name')} | line {case.get('line')} | {outcome}")
    if any(int(root.get(key)) != value for key, value in totals.items()):
        print("the totals do not match the suites")
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
