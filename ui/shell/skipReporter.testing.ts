import type { Reporter, TestModule } from 'vitest/node';

// Vitest counts a skipped or todo case as a pass. This reporter names each one on a line of its own,
// "kalvenor skip: <file> › <case>: <reason>", which scripts/report_skips.py reads beside the other runners' skips, so
// under CI a skipped case fails the run as it does for every suite.
export default class SkipReporter implements Reporter {
  onTestRunEnd(testModules: ReadonlyArray<TestModule>): void {
    for (const module of testModules) {
      for (const testCase of module.children.allTests('skipped')) {
        const result = testCase.result();
        const note = result.state === 'skipped' ? result.note : undefined;
        const why = note ?? `vitest ${testCase.options.mode}`;
        const name = `${module.relativeModuleId} › ${testCase.fullName}`.replace(/[\r\n]+/g, ' ').replace(/: /g, ' - ');
        process.stdout.write(`kalvenor skip: ${name}: ${why.replace(/[\r\n]+/g, ' ')}\n`);
      }
    }
  }
}
