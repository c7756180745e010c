#!/usr/bin/env python3
"""Every skipped test of the test command's ctest runs, with its reason.

    scripts/skips.py [--ci] REPORT.xml...

Each REPORT is what `ctest --output-junit` wrote; a missing one (a pass the
run never reached) is passed over. Prints each skipped test, its reason and
how many there were. With --ci it exits 1 when any test skipped: the test
command installs and sets up all that the suites use (packages, a private
display, a session bus, a sound server, an engine, network namespaces,
root), so a skip stands for a set-up that failed, and a run that lost one
is no pass.

The reason is read from the test's own output: GoogleTest's
"<file>:<line>: Skipped" and the lines after it, unittest's
"... skipped '<reason>'".
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

GTEST_SKIP = re.compile(r"^[^\n]*: Skipped\n(.*?)(?:\n\n|\n\[  SKIPPED \]|\Z)", re.M | re.S)
UNITTEST_SKIP = re.compile(r" \.\.\. skipped (['\"])(.*)\1$", re.M)


def reasons_of(output):
    """The skip reasons one test printed, in order, each once."""
    found = [m.group(1).strip() for m in GTEST_SKIP.finditer(output)]
    found += [m.group(2).strip() for m in UNITTEST_SKIP.finditer(output)]
    return list(dict.fromkeys(reason for reason in found if reason))


def skips_of(report):
    """(test, its reasons) for every test the report says was skipped."""
    skips = []
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        if case.find("skipped") is None or case.get("status") == "disabled":
            continue
        output = case.findtext("system-out") or ""
        skips.append((case.get("name"), reasons_of(output)))
    return skips


def main(argv):
    ci = "--ci" in argv
    reports = [a for a in argv if a != "--ci"]
    total = 0
    for report in reports:
        if not os.path.exists(report):
            continue
        skips = skips_of(report)
        print(f"skipped in {os.path.basename(report)}: {len(skips) or 'none'}")
        for name, reasons in skips:
            total += 1
            print(f"  {name}: {'; '.join(reasons) or '(no reason in its output)'}")
    print(f"{total} tests skipped")
    if ci and total:
        print(f"CI: {total} skips stand for a set-up of the test command's own that failed; no test may skip "
              f"(docs/testing.md)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
