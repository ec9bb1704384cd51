// The hooks that every browser test file shares. Each file is a test run of its own, next to the
// others: it launches its own browser, and each of its tests starts its own app (driver and
// browser context).

import type { Browser } from 'playwright-core'
import { afterAll, afterEach, beforeAll, expect } from 'vitest'
import { launchBrowser, startApp, type App } from './harness'

export type StartOptions = Parameters<typeof startApp>[1]

/**
 * Registers the file's hooks: its browser, launched before the first test and closed after the
 * last; after each test, the app that the test opened closed, and the test failed by any error
 * its page threw and did not catch (unless `failOnPageErrors` is false). Returns `open`, which
 * starts the current test's app on a blank page.
 */
export function useAppPerTest(settings: { failOnPageErrors?: boolean } = {}): { open(options?: StartOptions): Promise<App> } {
  const failOnPageErrors = settings.failOnPageErrors ?? true
  let browser: Browser
  let app: App | null = null

  beforeAll(async () => {
    browser = await launchBrowser()
  })
  afterAll(() => browser?.close())

  afterEach(async (context) => {
    // A failed case says where its page was: the address, what the page showed, and what it asked
    // of the back end.
    if (context.task.result?.state === 'fail' && app) {
      const shown = await app.page
        .evaluate(() => document.body.innerText.replace(/\s+/g, ' ').trim().slice(0, 2000))
        .catch((e: Error) => `(unreadable: ${e.message})`)
      process.stdout.write(
        `page at the failure: ${app.page.url()}\n${shown}\n` +
          `the page's last calls: ${app.sentCommands.slice(-12).join(', ')}; unanswered: ${app.unanswered().join(', ') || 'none'}\n` +
          `the driver's standard error: ${app.driver.errorOutput().slice(-2000) || '(nothing)'}\n`,
      )
    }
    const errors = app?.pageErrors ?? []
    await app?.close()
    app = null
    if (failOnPageErrors) expect(errors.map((e) => e.message)).toEqual([])
  })

  return {
    async open(options) {
      app = await startApp(browser, options)
      return app
    },
  }
}
