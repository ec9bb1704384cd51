// Journeys in the program that users start: the real vexa-orrin in its window under Xvfb, driven
// through WebKit's WebDriver service (see tests/window/program.ts). Needs VEXA_PROGRAM.
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { defineConfig } from 'vitest/config'
import CaseStarts from './tests/browser/case-starts'

export default defineConfig({
  cacheDir: process.env.VEXA_UI_TEST_CACHE ?? join(tmpdir(), 'vexa-ui-vitest-window'),
  test: {
    include: ['tests/window/**/*.test.ts'],
    reporters: ['verbose', new CaseStarts()],
    environment: 'node',
    // A journey signs in, reads and applies through the real window, under a fully loaded machine.
    testTimeout: 240_000,
    hookTimeout: 120_000,
    expect: { poll: { timeout: 30_000 } },
  },
})
