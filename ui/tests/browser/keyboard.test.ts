// The keyboard paths, in a real browser against the real back end and its demo directory: every
// control that a task needs is reached with Tab and works with Enter or Space, the focus lands on
// the new page after a move, the typed confirmation takes the keys at once, and the progress of a
// directory operation is announced politely.

import type { Locator, Page } from 'playwright-core'
import { describe, expect, test } from 'vitest'
import type { AttributeOverview, Run } from '../../app/lib/types'
import { ORIGIN, type App } from './harness'
import { applyDirectly, call, cellTexts, group, setUp, squeeze } from './run-steps'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()

const COMPANY_SOURCES = ['Muster GmbH', 'Muster Gmbh', 'Muster', 'MUSTER GMBH']
// The two keys that work a focused control.
const ACTIVATING_KEYS = [
  { key: 'Enter', pressed: 'Enter' },
  { key: 'Space', pressed: ' ' },
]

/** Presses Tab until the focus is on `target` or inside it; fails when `most` presses do not get there. */
async function tabTo(page: Page, target: Locator, most = 120): Promise<number> {
  await target.waitFor()
  for (let presses = 1; presses <= most; presses++) {
    await page.keyboard.press('Tab')
    if (await target.evaluate((element) => element.contains(document.activeElement))) return presses
  }
  throw new Error(`${most} presses of Tab did not reach ${target}`)
}

/** The focused element, told by its tag and text. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement
    return element === null ? null : `${element.tagName.toLowerCase()}: ${(element.textContent ?? '').replace(/\s+/g, ' ').trim()}`
  })

const overviewOf = (a: App, ids: { projectId: string; planId: string }) =>
  call<AttributeOverview>(a, 'attribute_overview', { ...ids, attribute: 'company' })

describe('moves from page to page', () => {
  test('after "Continue" the focus is on the dashboard\'s heading, and Tab goes on from there', async () => {
    const a = await open()
    const { page } = a
    await page.goto(`${ORIGIN}/connect`)
    await page.getByRole('button', { name: 'Try with demo directory' }).click()
    const proceed = page.getByRole('button', { name: 'Continue', exact: true })
    await proceed.focus()
    await page.keyboard.press('Enter')
    await page.locator('aside').waitFor()
    const heading = page.locator('main').getByRole('heading', { name: 'Dashboard', level: 1 })
    await expect.poll(() => focused(page)).toBe('h1: Dashboard')
    await page.keyboard.press('Tab')
    await expect.poll(() => page.locator('main').evaluate((main) => main.contains(document.activeElement))).toBe(true)
    await expect.poll(() => heading.evaluate((element) => element === document.activeElement)).toBe(false)
  })

  test('the typed confirmation takes the keys at once; after the apply the focus is on the run\'s heading', async () => {
    const a = await open()
    const ids = await setUp(a)
    await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
    const { page } = a
    await page.goto(`${ORIGIN}/preview`)
    await page.locator('main').getByRole('button', { name: 'Apply 237 changes' }).click()
    await page.getByRole('dialog', { name: 'Apply changes to Active Directory' }).waitFor()
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('apply-confirm')
    await page.keyboard.type('APPLY')
    await page.keyboard.press('Enter')
    await page.waitForURL(`${ORIGIN}/history/1`)
    await expect.poll(() => focused(page)).toBe('h1: Run #1')
    await expect.poll(async () => (await call<Run[]>(a, 'list_runs', { projectId: ids.projectId })).map((r) => r.counts.applied)).toEqual([237])
  })
})

describe('controls reached with Tab', () => {
  test.each(ACTIVATING_KEYS)('a run of the history that is not the newest opens with $key', async ({ pressed }) => {
    const a = await open()
    const ids = await setUp(a)
    await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
    await applyDirectly(a, ids)
    await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    await call(a, 'read_directory', { projectId: ids.projectId })
    await applyDirectly(a, ids)
    const { page } = a
    await page.goto(`${ORIGIN}/history`)
    const older = page.locator('main tbody tr').filter({ hasText: '#1' })
    await page.locator('main tbody tr').nth(1).waitFor()
    await tabTo(page, older)
    await page.keyboard.press(pressed)
    await page.waitForURL(`${ORIGIN}/history/1`)
    await page.locator('main').getByRole('heading', { name: 'Run #1' }).waitFor()
  })

  test('sort headers of the attribute, review and run pages sort with Enter and Space', async () => {
    const a = await open()
    const ids = await setUp(a)
    await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
    await applyDirectly(a, ids)
    await call(a, 'read_directory', { projectId: ids.projectId })
    await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    const { page } = a
    const counts = (await overviewOf(a, ids)).values.map((v) => v.userCount)
    const firstCells = async () => (await cellTexts(page.locator('[role="rowgroup"] [role="row"]').first())).map(squeeze)

    const cases = [
      // Numbers sort the largest first, texts from A.
      { path: '/attributes/company', heading: 'Company', header: 'Users', orders: ['descending', 'ascending'], column: 3 },
      { path: '/preview', heading: 'Normalization preview', header: 'User', orders: ['ascending', 'descending'], column: 0 },
      { path: '/history/1', heading: 'Run #1', header: 'Before', orders: ['ascending', 'descending'], column: 2 },
    ]
    const seen: Record<string, { sort: (string | null)[]; first: string[] }> = {}
    for (const c of cases) {
      await page.goto(`${ORIGIN}${c.path}`)
      await page.getByRole('heading', { name: c.heading, level: 1 }).waitFor()
      await page.locator('[role="rowgroup"] [role="row"]').first().waitFor()
      const header = page.getByRole('columnheader', { name: c.header, exact: true })
      await tabTo(page, header)
      const sort: (string | null)[] = []
      const first: string[] = []
      for (const key of ['Enter', ' ']) {
        await page.keyboard.press(key)
        await expect.poll(() => header.getAttribute('aria-sort')).not.toBe(sort.at(-1) ?? null)
        sort.push(await header.getAttribute('aria-sort'))
        first.push((await firstCells())[c.column]!)
      }
      seen[c.header] = { sort, first }
    }
    expect(Object.fromEntries(cases.map((c) => [c.header, seen[c.header]!.sort]))).toEqual(
      Object.fromEntries(cases.map((c) => [c.header, c.orders])),
    )
    // The attribute page's numbers: the largest count first, then the smallest.
    expect(seen.Users!.first).toEqual([Math.max(...counts), Math.min(...counts)].map((n) => n.toLocaleString('en-US')))
    // The texts in one order, then in the other.
    for (const header of ['User', 'Before']) expect(seen[header]!.first[0]).not.toBe(seen[header]!.first[1])
  })

  test.each(ACTIVATING_KEYS)('a group made active with $key is removed with Delete', async ({ pressed }) => {
    const a = await open()
    const ids = await setUp(a)
    await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
    const { page } = a
    await page.goto(`${ORIGIN}/attributes/company`)
    await page.getByRole('heading', { name: 'Company', level: 1 }).waitFor()
    const row = page.locator('li[data-group-id]').first()
    await tabTo(page, row)
    await expect.poll(() => row.evaluate((element) => element === document.activeElement)).toBe(true)
    await page.keyboard.press(pressed)
    await expect.poll(() => row.getAttribute('aria-current')).toBe('true')
    await page.keyboard.press('Delete')
    await page.getByText('Group „Muster GmbH" removed').waitFor()
    await expect.poll(async () => (await overviewOf(a, ids)).groups.length).toBe(0)
  })
})

describe('progress of a directory operation', () => {
  test('apply, undo and redo report it in a polite live region that is busy while they run', async () => {
    const a = await open()
    const ids = await setUp(a)
    await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
    const { page } = a
    const main = page.locator('main')
    const cases = [
      { command: 'apply_plan', open: 'Apply 237 changes', dialog: 'Apply changes to Active Directory', confirm: 'Apply 237 changes', label: 'Applying…' },
      { command: 'rollback_run', open: 'Undo run', dialog: 'Undo run #1', confirm: 'Undo run', label: 'Working…' },
      { command: 'redo_run', open: 'Redo run', dialog: 'Redo run #1', confirm: 'Redo run', label: 'Working…' },
    ]
    const seen: { before: string | null; busy: string | null; text: string }[] = []
    await page.goto(`${ORIGIN}/preview`)
    for (const c of cases) {
      await main.getByRole('button', { name: c.open }).click()
      const dialog = page.getByRole('dialog', { name: c.dialog })
      await dialog.waitFor()
      if (c.command === 'apply_plan') await dialog.getByLabel('Type APPLY to confirm').fill('APPLY')
      // The region is there before the operation starts, so that what comes into it is announced.
      const region = dialog.getByRole('status')
      const before = await region.getAttribute('aria-busy')
      const held = a.holdAnswer(c.command)
      await dialog.getByRole('button', { name: c.confirm }).click()
      await held.answered
      await region.getByRole('progressbar').waitFor()
      await expect.poll(async () => squeeze(await region.textContent())).toMatch(/237 \/ 237$/)
      seen.push({ before, busy: await region.getAttribute('aria-busy'), text: squeeze(await region.textContent()) })
      held.release()
      await dialog.waitFor({ state: 'detached' })
      await main.getByRole('heading', { name: 'Run #1' }).waitFor()
      await main.getByRole('button', { name: cases[cases.indexOf(c) + 1]?.open ?? 'Undo run' }).and(page.locator(':enabled')).waitFor()
    }
    expect(seen).toEqual([
      { before: 'false', busy: 'true', text: 'Applying…237 / 237' },
      { before: 'false', busy: 'true', text: 'Working…237 / 237' },
      { before: 'false', busy: 'true', text: 'Working…237 / 237' },
    ])
  })
})
