#!/usr/bin/env python3
"""Names every test that skipped in a ctest output log (`ctest --output-log`).

ctest counts a GoogleTest case that called GTEST_SKIP or is disabled, a node:test case marked skip or todo (a todo
passes even when it throws), a vitest case marked skip or todo and a Python unittest case that called skipTest as
passed, so a missing peer (sshd, snmpd, a network namespace, minisign, the corpus) or a case put aside would go
unnoticed. Locally the skips are listed once at the end of the run; with --strict (CI) any skip fails the run.
"""
import re
import sys

TEST_HEADER = re.compile(r"^\s*\d+/\d+ Test: (\S+)")
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(\d+ ms\)$")
GTEST_REASON = re.compile(r": Skipped$")
GTEST_DISABLED = re.compile(r"^\s*YOU HAVE (\d+) DISABLED TESTS?")
TAP_SKIP = re.compile(r"^\s*(?:not )?ok \d+ - (.*?) # (SKIP|TODO)\b\s*(.*)$", re.IGNORECASE)
# Python's unittest closes with "OK (skipped=2)" or "FAILED (failures=1, skipped=2)".
UNITTEST_SKIPPED = re.compile(r"^(?:OK|FAILED) \(.*\bskipped=(\d+)")
# A skip a suite reports once for a whole table (the unit tests without the real-output corpus), and the vitest
# reporter's line for each skipped or todo case (ui/shell/skipReporter.testing.ts).
SUITE_SKIP = re.compile(r"^kalvenor skip: (.+?): (.*)$")


def skipped_tests(lines):
    """(ctest test, case, reason) for every skipped case, in log order."""
    found = []
    test = "?"
    reason = ""
    pending_reason = False
    for line in lines:
        line = line.rstrip("\n")
        if m := TEST_HEADER.match(line):
            test, reason, pending_reason = m.group(1), "", False
            continue
        if pending_reason and not line.startswith("["):
            reason, pending_reason = line.strip(), False
            continue
        pending_reason = False
        if GTEST_REASON.search(line):
            pending_reason = True
            continue
        if m := GTEST_SKIPPED.match(line):
            found.append((test, m.group(1), reason))
            reason = ""
            continue
        if m := TAP_SKIP.match(line):
            found.append((test, m.group(1), m.group(3) or m.group(2).lower()))
            continue
        if m := GTEST_DISABLED.match(line):
            found.append((test, f"{m.group(1)} disabled", "a GoogleTest case named DISABLED_"))
            continue
        if m := UNITTEST_SKIPPED.match(line):
            found.append((test, f"{m.group(1)} skipped", "a unittest case that called skipTest"))
            continue
        if m := SUITE_SKIP.match(line):
            found.append((test, m.group(1), m.group(2)))
    return found


def main(argv):
    strict = "--strict" in argv
    paths = [a for a in argv if not a.startswith("--")]
    if len(paths) != 1:
        print("usage: report_skips.py [--strict] CTEST_OUTPUT_LOG", file=sys.stderr)
        return 2
    try:
        with open(paths[0], encoding="utf-8", errors="replace") as f:
            found = skipped_tests(f)
    except OSError as e:
        print(f"report_skips: {e}", file=sys.stderr)
        return 2
    if not found:
        return 0
    print(f"\n{len(found)} test case(s) skipped:")
    for test, case, reason in found:
        print(f"  {test}: {case}: {reason or 'no reason given'}")
    if strict:
        print("A skipped test fails CI: install or start what it names.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
