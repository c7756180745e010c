#!/usr/bin/env python3
"""Every skipped test of the test command's ctest runs, with its reason.

    scripts/skips.py [--ci] REPORT.xml...

Each REPORT is what `ctest --output-junit` wrote; a missing one (a pass the
run never reached) is passed over. Prints each skipped test, its reason and
how many there were. With --ci it exits 1 when a skip's reason does not
start with LACKS: such a skip stands for something the test command sets up
itself (a private display, a session bus, a sound server, an engine, network
namespaces, root), and a run that lost one of them is no pass. A skip whose
reason cannot be read counts as one of those.

The reason is read from the test's own output: GoogleTest's
"<file>:<line>: Skipped" and the lines after it, unittest's
"... skipped '<reason>'".
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# What a test says when this machine lacks something no install or set-up
# of the test command can give it (tests/support/skip.h, docs/testing.md).
LACKS = "machine lacks: "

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


def allowed(reasons):
    return bool(reasons) and all(reason.startswith(LACKS) for reason in reasons)


def main(argv):
    ci = "--ci" in argv
    reports = [a for a in argv if a != "--ci"]
    refused = 0
    total = 0
    for report in reports:
        if not os.path.exists(report):
            continue
        skips = skips_of(report)
        print(f"skipped in {os.path.basename(report)}: {len(skips) or 'none'}")
        for name, reasons in skips:
            total += 1
            bad = not allowed(reasons)
            refused += bad
            mark = "  (not allowed on CI)" if bad else ""
            print(f"  {name}: {'; '.join(reasons) or '(no reason in its output)'}{mark}")
    print(f"{total} tests skipped, {refused} of them not allowed on CI")
    if ci and refused:
        print(f"CI: {refused} skips stand for a set-up of the test command's own that failed; only a reason "
              f"led by '{LACKS}' may skip (docs/testing.md)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
