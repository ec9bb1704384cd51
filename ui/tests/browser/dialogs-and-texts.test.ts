// Dialogs beside toasts, a group save that the back end refuses, and the texts that a user acts on
// (a run path that names no run, the port field), in a real browser against the real back end and
// its demo directory. (Where the data lives: the settings journey of pages.test.ts.)

import type { Page } from 'playwright-core'
import { describe, expect, test } from 'vitest'
import type { AttributeOverview } from '../../app/lib/types'
import { closedPort } from './closed-port'
import { ORIGIN, type App } from './harness'
import { call, distinctFreeValues, group, setUp, squeeze, toast, type Ids } from './run-steps'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()

/**
 * The grouping dialog open on the page of "l" over two ungrouped values, with a target typed;
 * meanwhile the first of them was put into another group (as from another tab), so the save is
 * refused by the back end with its own message.
 */
async function refusedSave(): Promise<{ a: App; ids: Ids; page: Page; values: string[] }> {
  const a = await open()
  const ids = await setUp(a)
  const { page } = a
  await page.goto(`${ORIGIN}/attributes/l`)
  await page.getByRole('heading', { name: 'City' }).waitFor()
  const overview = await call<AttributeOverview>(a, 'attribute_overview', { ...ids, attribute: 'l' })
  const values = distinctFreeValues(overview, 2)
  for (const value of values) await page.getByRole('checkbox', { name: `Select ${value}`, exact: true }).check()
  await page.getByRole('button', { name: 'New group' }).click()
  const dialog = page.getByRole('dialog', { name: 'Create normalization group' })
  await dialog.getByLabel('Target value').fill('Typed target')

  await group(a, ids, 'l', 'Elsewhere', [values[0]!])
  await dialog.getByRole('button', { name: 'Create group' }).click()
  await expect.poll(() => toast(page, 'Could not save group')).toEqual({
    role: 'alert',
    detail: `Validation failed: '${values[0]}' already belongs to the group 'Elsewhere'`,
  })
  return { a, ids, page, values }
}

describe('a refused group save', () => {
  test('dismissing the error toast leaves the dialog open with everything typed and ticked', async () => {
    const { page, values } = await refusedSave()
    const dialog = page.getByRole('dialog', { name: 'Create normalization group' })
    const alert = page.locator('[aria-live="polite"] [role="alert"]').filter({ hasText: 'Could not save group' })
    await alert.getByRole('button', { name: 'Dismiss' }).click()
    await alert.waitFor({ state: 'detached' })

    await expect.poll(() => dialog.isVisible()).toBe(true)
    await expect.poll(() => dialog.getByLabel('Target value').inputValue()).toBe('Typed target')
    for (const value of values) await expect.poll(() => dialog.getByRole('checkbox', { name: value, exact: true }).isChecked()).toBe(true)
  })

  test('"Create group" is offered again: the user corrects the values and saves', async () => {
    const { a, ids, page, values } = await refusedSave()
    const dialog = page.getByRole('dialog', { name: 'Create normalization group' })
    const create = dialog.getByRole('button', { name: 'Create group' })
    await expect.poll(() => create.isEnabled()).toBe(true)
    await dialog.getByRole('checkbox', { name: values[0]!, exact: true }).uncheck()
    await create.click()
    await dialog.waitFor({ state: 'detached' })
    const groups = async () => (await call<AttributeOverview>(a, 'attribute_overview', { ...ids, attribute: 'l' })).groups
    await expect.poll(async () => (await groups()).map((g) => [g.group.targetValue, g.group.sourceValues])).toEqual(
      expect.arrayContaining([
        ['Elsewhere', [values[0]]],
        ['Typed target', [values[1]]],
      ]),
    )
  })
})

describe('texts a user acts on', () => {
  test.each(['999', 'nonexistent', '1.5', '-', '99999999999999999999'])(
    '/history/%s shows "Not found: run …" and sends no malformed id',
    async (id) => {
      const a = await open()
      await setUp(a, { read: false })
      await a.page.goto(`${ORIGIN}/history/${id}`)
      const main = a.page.locator('main')
      await main.getByText('The run could not be loaded.').waitFor()
      await expect.poll(() => toast(a.page, 'Could not load run')).toEqual({ role: 'alert', detail: `Not found: run #${id}` })
      await expect.poll(() => main.getByRole('button', { name: 'History' }).count()).toBe(1)
    },
  )
})

describe('the port field', () => {
  const PORT_MESSAGE = 'Enter a port from 1 to 65535, or leave the field empty for the default port.'

  test('the form checks the port itself; only a valid one, or none, starts a sign-in', async () => {
    const a = await open()
    const { page } = a
    await page.goto(`${ORIGIN}/connect`)
    await page.getByRole('heading', { name: 'Connect to Active Directory' }).waitFor()
    await page.locator('#server').fill('127.0.0.1')
    await page.locator('#username').fill('someone')
    const message = page.locator('#port-problem')
    const signIns = () => a.sentCommands.filter((name) => name === 'connect_directory').length
    const connect = async () => {
      await page.locator('#password').fill('secret')
      await page.getByRole('button', { name: 'Connect', exact: true }).click()
    }

    for (const text of ['1.5', '99999', '0x27C', '0', '-1', '1e3', '636a', ' 6 36']) {
      await page.locator('#port').fill(text)
      await connect()
      await expect.poll(async () => squeeze(await message.textContent()), { message: text }).toBe(PORT_MESSAGE)
      await expect.poll(() => page.locator('#port').getAttribute('aria-invalid'), { message: text }).toBe('true')
      expect(signIns(), text).toBe(0)
      // Nothing was started: the password stays for the corrected attempt.
      await expect.poll(() => page.locator('#password').inputValue(), { message: text }).toBe('secret')
    }
    await expect.poll(() => page.getByRole('alert').count()).toBe(0)

    // A valid port, the default ("auto" or nothing): the sign-in goes to the back end, which
    // answers with its own message; the form shows no port message.
    const closed = await closedPort()
    for (const [text, sent] of [
      [String(closed), 1],
      [` ${closed} `, 2],
      ['auto', 3],
      ['', 4],
    ] as const) {
      await page.locator('#port').fill(text)
      await expect.poll(() => message.count(), { message: text }).toBe(0)
      await connect()
      await expect.poll(signIns).toBe(sent)
      await page.getByRole('alert').waitFor()
      await page.getByRole('button', { name: 'Connect', exact: true }).waitFor()
      await expect.poll(() => page.getByRole('alert').textContent(), { message: text }).not.toContain('invalid args')
    }
  })
})
