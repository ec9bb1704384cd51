// Unit tests of the front end's logic and shared components (happy-dom), without Nuxt: the
// modules under test import what they use explicitly.
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import vue from '@vitejs/plugin-vue'
import { defineConfig } from 'vitest/config'

export default defineConfig({
  plugins: [vue()],
  resolve: { alias: { '~': fileURLToPath(new URL('./app', import.meta.url)) } },
  // Not in node_modules: the build and the tests never write into the installed packages.
  cacheDir: process.env.VEXA_UI_TEST_CACHE ?? join(tmpdir(), 'vexa-ui-vitest'),
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'happy-dom',
    // A bound for a hung test, not a measure: CI runs this beside the other suites.
    testTimeout: 30_000,
    // Times are formatted in the local zone and locale: the zone is fixed here, the locale (en-US)
    // by whoever starts the run (CTest, the package's test:unit script), as Node reads it at start.
    env: { TZ: 'America/New_York' },
  },
})
