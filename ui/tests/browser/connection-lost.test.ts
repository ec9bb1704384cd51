// A directory connection that the back end ends after a request timed out, in the real front end
// against the real driver and a real slapd that stops answering (SIGSTOP): the frame, the
// dashboard and the settings page show it as no connection, with the same cause everywhere (the
// read's toast too), the connect page offers to sign in again with the server filled in, and a new
// sign-in makes the directory usable again.

import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest'
import { DirectoryServers } from './directory-servers'
import { ORIGIN } from './harness'
import { toast } from './run-steps'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()
let servers: DirectoryServers

beforeAll(() => {
  servers = DirectoryServers.start()
})
afterAll(() => servers?.stop())
// A failed check must not leave slapd stopped for the next test.
afterEach(() => servers?.resume())

const panel = (page: Page, title: string) =>
  page.locator('section').filter({ has: page.getByRole('heading', { name: title, exact: true }) })

/** Signs in on the connect page with Alice's DN and password over LDAPS. */
async function signIn(page: Page): Promise<void> {
  await page.locator('#server').fill('localhost')
  await page.locator('#port').fill(servers.value('LDAPS_PORT'))
  await page.locator('#domain').fill('')
  await page.locator('#username').fill(servers.value('USER_DN'))
  await page.locator('#password').fill(servers.value('USER_PASSWORD'))
  await page.getByRole('button', { name: 'Connect', exact: true }).click()
  // A sign-in on a machine busy with other tests can take longer than a locator's usual wait.
  await page.getByRole('heading', { name: 'Connected to CORP.EXAMPLE.TEST' }).waitFor({ timeout: 60_000 })
}

describe('a lost directory connection', () => {
  test('is shown as no connection with its cause everywhere, and a new sign-in makes the directory usable again', async () => {
    // Each request of the directory waits at most eight seconds, so that the stopped server is given
    // up on quickly.
    const a = await open({
      driverArgs: ['--extra-ca', servers.value('CA_FILE'), '--directory-request-limit', '8000'],
    })
    const { page } = a
    await page.goto(`${ORIGIN}/`)
    await page.waitForURL(`${ORIGIN}/connect`)
    await signIn(page)
    await page.getByRole('button', { name: 'Continue', exact: true }).click()
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor()
    const pill = page.getByRole('button', { name: 'CORP.EXAMPLE.TEST', exact: false })
    await expect.poll(() => pill.innerText()).toContain('dn:cn=Alice Example')

    // slapd stops answering; the read runs out of time, which ends the connection. The toast gives
    // the cause that every other place gives.
    servers.pause()
    const snapshot = panel(page, 'Snapshot (READ)')
    await snapshot.getByRole('button', { name: 'Read directory' }).click()
    const cause = 'The connection to localhost was lost (a request timed out).'
    await expect.poll(() => toast(page, 'Reading the directory failed')).toEqual({
      role: 'alert',
      detail: 'Not connected to a directory: the connection to localhost was lost (a request timed out). Sign in again.',
    })

    // The frame and the dashboard show no connection, the cause after it, and reading is no
    // longer offered.
    await expect.poll(() => page.locator('footer').innerText()).toContain(`● AD disconnected\n${cause}`)
    const offline = page.getByRole('button', { name: 'Disconnected – offline mode' })
    await expect.poll(() => offline.getAttribute('title')).toBe('Connect to Active Directory')
    const directory = panel(page, 'Active Directory')
    await expect.poll(async () => (await directory.innerText()).replace(/\s+/g, ' ')).toBe(
      `Active Directory STATUS Disconnected Local plans and history remain available. Apply is disabled. ${cause} Connect`,
    )
    await expect.poll(() => snapshot.getByRole('button', { name: 'Read directory' }).isDisabled()).toBe(true)

    // The settings page does not call the lost connection connected, nor show it as one.
    await page.getByRole('link', { name: 'Settings' }).click()
    const connectionPanel = panel(page, 'Connection')
    await expect.poll(async () => (await connectionPanel.innerText()).replace(/\s+/g, ' ')).toBe(
      `Connection Status Disconnected ${cause}`,
    )
    await page.getByRole('link', { name: 'Dashboard' }).click()
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor()

    // The sign-in again: the connect page says what happened, with the server filled in.
    servers.resume()
    await directory.getByRole('button', { name: 'Connect' }).click()
    await page.waitForURL(`${ORIGIN}/connect`)
    const notice = page.getByRole('status').filter({ hasText: cause })
    await expect.poll(async () => (await notice.innerText()).replace(/\s+/g, ' ')).toBe(`${cause} Sign in again to go on.`)
    await expect.poll(() => page.locator('#server').inputValue()).toBe('localhost')
    await signIn(page)
    await expect.poll(() => notice.count()).toBe(0)

    // The new connection reads the directory.
    await page.getByRole('button', { name: 'Continue', exact: true }).click()
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor()
    await snapshot.getByRole('button', { name: 'Read directory' }).click()
    await expect.poll(() => toast(page, 'Directory read')).toEqual({ role: 'status', detail: '3 users loaded. Nothing was changed.' })
    await expect.poll(() => page.locator('footer').innerText()).toContain('● AD connected')
  })
})
