#!/usr/bin/env python3
"""The skip report against what each runner really prints: a node:test file and a vitest file with planted skipped and
todo cases are run, and GoogleTest's lines are the ones it prints for GTEST_SKIP and a disabled case."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UI = os.path.join(ROOT, "ui")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import report_skips  # noqa: E402


def run(cmd, cwd, timeout=300):
    done = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    return done.stdout + done.stderr


def as_ctest_log(name, output):
    return [f"1/1 Test: {name}\n", "Output:\n", *output.splitlines(keepends=True), "<end of output>\n"]


class RunnerSkips(unittest.TestCase):
    def test_node_test_skip_and_todo(self):
        with tempfile.TemporaryDirectory() as tmp:
            suite = os.path.join(tmp, "planted.test.mjs")
            with open(suite, "w") as f:
                f.write(textwrap.dedent("""\
                    import { test, describe } from 'node:test';
                    test('runs', () => {});
                    test('put aside', { skip: 'no peer' }, () => {});
                    test('a todo that throws', { todo: true }, () => { throw new Error('x'); });
                    describe('a skipped suite', { skip: true }, () => { test('inner', () => {}); });
                    """))
            output = run(["node", "--test", "--test-reporter=tap", suite], tmp)
        found = {(case, reason) for _, case, reason in report_skips.skipped_tests(as_ctest_log("e2e_x", output))}
        self.assertEqual(found, {("put aside", "no peer"), ("a todo that throws", "todo"), ("a skipped suite", "skip")})

    def test_vitest_skip_and_todo(self):
        # In node_modules, so neither the interface's own suites, its type check nor its lint see the planted file.
        cache = os.path.join(UI, "node_modules", ".cache")
        os.makedirs(cache, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=cache) as tmp:
            with open(os.path.join(tmp, "planted.check.ts"), "w") as f:
                f.write(textwrap.dedent("""\
                    import { describe, it } from 'vitest';
                    describe('planted', () => {
                      it('runs', () => {});
                      it.skip('put aside', () => {});
                      it.todo('later');
                    });
                    """))
            with open(os.path.join(tmp, "vitest.config.mjs"), "w") as f:
                reporter = os.path.join(UI, "shell", "skipReporter.testing.ts")
                f.write(f"export default {{ test: {{ include: ['planted.check.ts'], reporters: ['default', {reporter!r}] }} }};\n")
            vitest = os.path.join(UI, "node_modules", ".bin", "vitest")
            output = run([vitest, "run", "--config", "vitest.config.mjs", "--root", tmp], tmp)
        cases = sorted(case for _, case, _ in report_skips.skipped_tests(as_ctest_log("ui_unit", output)))
        self.assertEqual(cases, ["planted.check.ts › planted > later", "planted.check.ts › planted > put aside"], output)

    def test_googletest_skip_and_disabled(self):
        output = textwrap.dedent("""\
            [ RUN      ] Peers.NeedsSshd
            tests/x.cpp:12: Skipped
            sshd is not installed

            [  SKIPPED ] Peers.NeedsSshd (0 ms)
            [  PASSED  ] 3 tests.
            [  SKIPPED ] 1 test, listed below:
            [  SKIPPED ] Peers.NeedsSshd

              YOU HAVE 1 DISABLED TEST
            """)
        found = report_skips.skipped_tests(as_ctest_log("ssh", output))
        self.assertEqual(
            found,
            [("ssh", "Peers.NeedsSshd", "sshd is not installed"), ("ssh", "1 disabled", "a GoogleTest case named DISABLED_")],
        )

    def test_unittest_skip(self):
        found = report_skips.skipped_tests(as_ctest_log("py", "Ran 3 tests in 0.1s\n\nOK (skipped=2)\n"))
        self.assertEqual(found, [("py", "2 skipped", "a unittest case that called skipTest")])

    def test_strict_fails_on_a_skip_and_passes_without(self):
        with tempfile.NamedTemporaryFile("w", suffix=".log") as log:
            log.write("1/1 Test: a\nok 1 - b # SKIP c\n")
            log.flush()
            script = os.path.join(ROOT, "scripts", "report_skips.py")
            self.assertEqual(subprocess.run([sys.executable, script, "--strict", log.name], capture_output=True).returncode, 1)
            self.assertEqual(subprocess.run([sys.executable, script, log.name], capture_output=True).returncode, 0)
        with tempfile.NamedTemporaryFile("w", suffix=".log") as log:
            log.write("1/1 Test: a\nok 1 - b\n")
            log.flush()
            self.assertEqual(subprocess.run([sys.executable, script, "--strict", log.name], capture_output=True).returncode, 0)


if __name__ == "__main__":
    unittest.main()
