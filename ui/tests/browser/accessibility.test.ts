// axe-core on every page and every dialog of the program, in the light and in the dark theme, in a
// real browser against the real back end and its demo directory. Any rule broken fails, but the
// colour contrast of the theme's own tokens.

import { describe, expect, test } from 'vitest'
import type { AttributeOverview } from '../../app/lib/types'
import { accessibilityFindings } from './axe'
import { ORIGIN } from './harness'
import { call, group, holders, setUp } from './run-steps'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()

const COMPANY_SOURCES = ['Muster GmbH', 'Muster Gmbh', 'Muster', 'MUSTER GMBH']

describe('axe-core', () => {
  test.each(['light', 'dark'] as const)('every page and dialog in the %s theme', async (theme) => {
    const a = await open({ colorScheme: theme })
    const { page } = a
    const main = page.locator('main')
    const findings: string[] = []
    const check = async (where: string) => findings.push(...(await accessibilityFindings(page, where)))
    const dialog = async (name: string | RegExp, where: string) => {
      const shown = page.getByRole('dialog', { name })
      await shown.waitFor()
      await check(where)
      await page.keyboard.press('Escape')
      await shown.waitFor({ state: 'detached' })
    }

    await page.goto(`${ORIGIN}/connect`)
    await page.getByRole('heading', { name: 'Connect to Active Directory' }).waitFor()
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(theme === 'dark')
    await check('connect page, sign-in form')

    const ids = await setUp(a)
    await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
    const berlin = await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    // One change of the run meets a conflict, so that the run offers both undo and redo.
    const victim = (await holders(a, ids, 'l', ['berlin']))[0]!
    await a.driver.modifyDirectory({ dn: victim.dn, attribute: 'l', remove: 'berlin', add: 'Potsdam' })

    await page.goto(`${ORIGIN}/connect`)
    await page.getByRole('heading', { name: /^Connected to / }).waitFor()
    await check('connect page, connected')

    // From here on the pages are reached as a user reaches them, without loading the front end again.
    const go = (link: string) => page.locator('aside').getByRole('link', { name: link, exact: true }).click()
    await page.getByRole('button', { name: 'Continue', exact: true }).click()
    await page.locator('aside').waitFor()
    await main.getByRole('heading', { name: 'Dashboard' }).waitFor()
    await main.getByRole('cell', { name: /^Company/ }).waitFor()
    await check('dashboard')
    await page.keyboard.press('Control+/')
    await dialog('Keyboard shortcuts', 'keyboard shortcuts dialog')

    await go('Normalization plans')
    await main.getByRole('heading', { name: 'Normalization plans' }).waitFor()
    await main.getByRole('button', { name: 'Rename' }).waitFor()
    await check('plans page')
    await main.getByRole('button', { name: 'New project' }).click()
    await dialog('New project', 'name dialog')
    await main.getByRole('button', { name: 'Delete plan' }).click()
    await dialog('Delete plan?', 'delete dialog')

    await go('Settings')
    await main.getByRole('heading', { name: 'Settings' }).waitFor()
    await check('settings page')

    await page.locator('aside a[href="/attributes/company"]').click()
    await page.getByRole('heading', { name: 'Company', level: 1 }).waitFor()
    await check('attribute page')
    const overview = await call<AttributeOverview>(a, 'attribute_overview', { ...ids, attribute: 'company' })
    const free = overview.values.find((v) => v.groupId === null)!
    await page.locator(`[role="rowgroup"] [role="row"]:has(.value-text[title=${JSON.stringify(free.value)}])`).click()
    await page.keyboard.press('Control+g')
    await dialog('Create normalization group', 'group dialog')
    await page.getByRole('button', { name: 'Show affected users' }).click()
    const users = page.getByRole('dialog', { name: 'Users in group „Muster GmbH"' })
    await users.getByText('MUSTER', { exact: false }).first().waitFor()
    await dialog('Users in group „Muster GmbH"', 'users dialog')

    await go('Review & apply')
    const apply = main.getByRole('button', { name: `Apply ${237 + berlin} changes` })
    await apply.waitFor()
    await check('review page')
    await apply.click()
    const applyDialog = page.getByRole('dialog', { name: 'Apply changes to Active Directory' })
    await applyDialog.waitFor()
    await check('apply dialog')
    await applyDialog.getByLabel('Type APPLY to confirm').fill('APPLY')
    const held = a.holdAnswer('apply_plan')
    await applyDialog.getByRole('button', { name: `Apply ${237 + berlin} changes` }).click()
    await held.answered
    await applyDialog.getByRole('progressbar').waitFor()
    await check('apply dialog, applying')
    held.release()

    await page.waitForURL(`${ORIGIN}/history/1`)
    await main.getByRole('heading', { name: 'Run #1' }).waitFor()
    await main.getByRole('tab', { name: `Audit log (${237 + berlin})` }).waitFor()
    await check('run page, changes')
    await main.getByRole('tab', { name: /^Audit log/ }).click()
    await main.getByRole('tabpanel', { name: 'Audit log' }).locator('tbody tr').first().waitFor()
    await check('run page, audit log')
    await main.getByRole('tab', { name: /^Changes/ }).click()
    await main.getByRole('button', { name: 'Undo run' }).click()
    await dialog('Undo run #1', 'undo dialog')
    await main.getByRole('button', { name: 'Redo run' }).click()
    await dialog('Redo run #1', 'redo dialog')

    await go('History & audit')
    // The run page has a table of its own: the rows waited for must be the history's.
    await main.getByRole('heading', { name: 'History & audit' }).waitFor()
    await main.locator('tbody tr').first().waitFor()
    await check('history page')

    expect(findings).toEqual([])
  })
})
