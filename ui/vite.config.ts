import wordListPath from 'word-list';
import { defineConfig } from 'vitest/config';

// The desktop shell loads the built files from its embedded table; with the development build option it
// loads this dev server instead (loopback only, fixed port).
export default defineConfig({
  // The word list package gives its text by path only: it is imported under that name from wherever npm put it.
  resolve: { alias: [{ find: /^word-list\/words\.txt(?=\?|$)/, replacement: wordListPath }] },
  // The core's catalogue of error kinds lives beside the core; the interface reads that one file from there.
  server: { host: '127.0.0.1', port: 1421, strictPort: true, fs: { allow: ['.', '../src/platform/error_kinds.json'] } },
  build: {
    target: 'es2022',
    rollupOptions: {
      // The icon package marks its modules "use client" for server rendering, which a browser bundle ignores.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  test: {
    include: ['**/*.test.ts'],
    environment: 'node',
    setupFiles: ['./shell/bothLanguages.testing.ts'],
    // A skipped or todo case is named for scripts/report_skips.py, which fails CI on it.
    reporters: ['default', './shell/skipReporter.testing.ts'],
    globalSetup: ['./shell/deviceOutputCorpus.setup.ts'],
    // The suite runs beside the other test suites on a busy machine; some tests start the openssl CLI.
    testTimeout: 30000,
  },
});
