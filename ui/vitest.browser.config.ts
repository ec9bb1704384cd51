// Browser tests: the built front end in headless Chromium, served and answered by
// vexa-orrin-driver (see tests/browser/harness.ts). Needs VEXA_DRIVER.
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { defineConfig } from 'vitest/config'
import CaseStarts from './tests/browser/case-starts'

export default defineConfig({
  cacheDir: process.env.VEXA_UI_TEST_CACHE ?? join(tmpdir(), 'vexa-ui-vitest-browser'),
  test: {
    include: ['tests/browser/**/*.test.ts'],
    // Each case's name as it starts and, with its time, as it ends, also when the output is no
    // terminal: a file that runs out of time says where it was.
    reporters: ['verbose', new CaseStarts()],
    environment: 'node',
    // A journey of many steps, each waiting as patiently as below, under a fully loaded machine.
    testTimeout: 120_000,
    hookTimeout: 60_000,
    // The same patience as the browser's own waits: CI runs many of these files at once.
    expect: { poll: { timeout: 30_000 } },
  },
})
