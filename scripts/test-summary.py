#!/usr/bin/env python3
"""Summary of the test stages of scripts/test.sh, from CTest's JUnit files.

Usage: test-summary.py STAGE=FILE...  (FILE: the JUnit output of the stage's
ctest run, --output-junit). Prints one line per stage (passed, failed,
skipped), then the skipped tests grouped by the reason they gave, and
the totals of all stages last.

A GoogleTest skip prints "<file>:<line>: Skipped", the reason, then
"[  SKIPPED ] <test>"; the tests are registered so that CTest counts such a
test as skipped (SKIP_REGULAR_EXPRESSION), and a program that runs many
GoogleTest tests as one CTest test (the Windows tree) may hold skips too:
their reasons are listed the same way. A test run by a script that skips
(SKIP_RETURN_CODE) gives its reason on a line starting "skipped:".
"""

import html
import re
import sys

TESTCASE = re.compile(r'<testcase\s+name="([^"]*)"[^>]*\bstatus="([^"]*)"[^>]*>(.*?)</testcase>', re.S)
SKIPPED_ELEMENT = re.compile(r'<skipped\s+message="([^"]*)"')
SYSTEM_OUT = re.compile(r'<system-out>(.*?)</system-out>', re.S)
SKIP_LINE = re.compile(r'^.*:\d+: Skipped$')
SKIPPED_TEST = re.compile(r'^\[  SKIPPED \] (\S+)')


def gtest_skips(output):
    """(test, reason) for each GoogleTest skip in a test's output."""
    skips = []
    reason = None
    for line in output.splitlines():
        if SKIP_LINE.match(line):
            reason = []
            continue
        match = SKIPPED_TEST.match(line)
        if match and reason is not None:
            skips.append((match.group(1), " ".join(part.strip() for part in reason if part.strip())
                          or "(no reason given)"))
            reason = None
        elif reason is not None:
            reason.append(line)
    return skips


def script_skip(output):
    """The reason a test run by a script (not GoogleTest) printed: its line
    starting "skipped:"."""
    for line in output.splitlines():
        if line.startswith("skipped:"):
            return line[len("skipped:"):].strip() or "(no reason given)"
    return "(no reason given)"


def read_stage(path):
    """passed, failed, skipped counts and the skips of one JUnit file."""
    with open(path, encoding="utf-8", errors="replace") as file:
        text = file.read()
    passed = failed = skipped = 0
    skips = []
    for name, status, body in TESTCASE.findall(text):
        name = html.unescape(name)
        out = SYSTEM_OUT.search(body)
        output = html.unescape(out.group(1)) if out else ""
        found = gtest_skips(output)
        if status == "run":
            passed += 1
            # Skips inside a program run as one test.
            skips += [(test if test == name else f"{name}: {test}", reason) for test, reason in found]
        elif status == "notrun":
            message = SKIPPED_ELEMENT.search(body)
            message = html.unescape(message.group(1)) if message else ""
            if message.startswith("SKIP_"):
                skipped += 1
                skips += [(name, reason) for _, reason in found[:1]] or [(name, script_skip(output))]
            else:
                # Not run for want of its program, or disabled: CTest counts
                # it failed.
                failed += 1
        else:
            failed += 1
    return passed, failed, skipped, skips


def main(arguments):
    reasons = {}
    totals = [0, 0, 0]
    for argument in arguments:
        stage, _, path = argument.partition("=")
        try:
            passed, failed, skipped, skips = read_stage(path)
        except OSError as error:
            print(f"{stage}: no results ({error.strerror}: {path})")
            continue
        print(f"{stage}: {passed} passed, {failed} failed, {skipped} skipped")
        totals = [totals[0] + passed, totals[1] + failed, totals[2] + skipped]
        for test, reason in skips:
            reasons.setdefault(reason, []).append(f"{test} ({stage})")
    if reasons:
        print("skipped, by reason:")
        for reason, tests in sorted(reasons.items(), key=lambda item: (-len(item[1]), item[0])):
            print(f"  {len(tests)}: {reason}")
            for test in sorted(tests):
                print(f"      {test}")
    print(f"total: {totals[0]} passed, {totals[1]} failed, {totals[2]} skipped")


if __name__ == "__main__":
    main(sys.argv[1:])
