// Leaving or reloading a page while its directory operation still works, in a real browser against
// the real back end and its demo directory. The operation's answer is held back (the back end has
// finished it) until the user has left, so that it always arrives at a page that is gone.

import { describe, expect, test } from 'vitest'
import type { Run } from '../../app/lib/types'
import { ORIGIN } from './harness'
import { applyDirectly, call, group, latestSnapshot, setUp, snapshotAfter, toast, watchToasts } from './run-steps'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()

const APPLIED = '237 successful · 0 conflicts · 0 failed'
const COMPANY_SOURCES = ['Muster GmbH', 'Muster Gmbh', 'Muster', 'MUSTER GMBH']
const OUTDATED = 'The directory was changed by a run after this snapshot was read.'

describe('leaving a page during its operation', () => {
  test.each([
    { button: 'Undo run', dialog: 'Undo run #1', command: 'rollback_run', title: 'Rollback run #1', detail: '237 / 237 restored · 0 conflicts · 0 failed' },
    { button: 'Redo run', dialog: 'Redo run #1', command: 'redo_run', title: 'Redo run #1', detail: '237 / 237 applied · 0 conflicts · 0 failed' },
  ])('"$button", then Back: only the operation\'s own toast, and the run page is not loaded again', async (c) => {
    const a = await open()
    const ids = await setUp(a)
    await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
    await applyDirectly(a, ids)
    if (c.command === 'redo_run') await call(a, 'rollback_run', { runId: 1 })
    const { page } = a

    await page.goto(`${ORIGIN}/history`)
    const main = page.locator('main')
    await main.locator('tbody tr').first().click()
    await page.waitForURL(`${ORIGIN}/history/1`)
    await main.getByRole('button', { name: c.button }).click()
    const dialog = page.getByRole('dialog', { name: c.dialog })
    const toasts = await watchToasts(page)
    const before = (await latestSnapshot(a, ids)).id
    const held = a.holdAnswer(c.command)
    await dialog.getByRole('button', { name: c.button }).click()
    await held.answered

    await page.evaluate(() => window.history.back())
    await page.waitForURL(`${ORIGIN}/history`)
    await main.getByRole('heading', { name: 'History & audit' }).waitFor()
    const sentBefore = a.sentCommands.length
    held.release()

    expect(await toast(page, c.title)).toEqual({ role: 'status', detail: c.detail })
    // The run was still followed by a fresh read of the directory.
    await snapshotAfter(a, ids, before)
    await a.quiet()
    expect(await toasts()).toEqual([c.title])
    expect(a.sentCommands.slice(sentBefore)).not.toContain('run_details')
    expect(page.url()).toBe(`${ORIGIN}/history`)
  })

  test('leaving the review page during an apply: the user stays where they went, the toast says how the run ended', async () => {
    const a = await open()
    const ids = await setUp(a)
    await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
    const { page } = a

    await page.goto(`${ORIGIN}/`)
    await page.getByRole('button', { name: 'Review changes' }).click()
    await page.waitForURL(`${ORIGIN}/preview`)
    const main = page.locator('main')
    await main.getByRole('button', { name: 'Apply 237 changes' }).click()
    const dialog = page.getByRole('dialog', { name: 'Apply changes to Active Directory' })
    await dialog.getByLabel('Type APPLY to confirm').fill('APPLY')
    const before = (await latestSnapshot(a, ids)).id
    const held = a.holdAnswer('apply_plan')
    await dialog.getByRole('button', { name: 'Apply 237 changes' }).click()
    await held.answered

    await page.evaluate(() => window.history.back())
    await page.waitForURL(`${ORIGIN}/`)
    await main.getByRole('heading', { name: 'Dashboard' }).waitFor()
    held.release()

    expect(await toast(page, 'Run #1 finished')).toEqual({ role: 'status', detail: APPLIED })
    await snapshotAfter(a, ids, before)
    await a.quiet()
    expect(page.url()).toBe(`${ORIGIN}/`)
    expect(await main.getByRole('heading', { name: 'Dashboard' }).count()).toBe(1)
  })
})

describe('reloading during an apply', () => {
  test('the outdated snapshot is said on the review page, the dashboard and the attribute page; Apply waits for a new read', async () => {
    const a = await open()
    const ids = await setUp(a)
    await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
    const { page } = a

    await page.goto(`${ORIGIN}/preview`)
    const main = page.locator('main')
    await main.getByRole('button', { name: 'Apply 237 changes' }).click()
    const dialog = page.getByRole('dialog', { name: 'Apply changes to Active Directory' })
    await dialog.getByLabel('Type APPLY to confirm').fill('APPLY')
    const held = a.holdAnswer('apply_plan')
    await dialog.getByRole('button', { name: 'Apply 237 changes' }).click()
    await held.answered
    await page.reload()
    held.release()
    expect((await call<Run[]>(a, 'list_runs', { projectId: ids.projectId })).map((r) => r.counts.applied)).toEqual([237])

    // The review page still has the snapshot from before the run, and says so.
    const note = main.getByRole('status').filter({ hasText: OUTDATED })
    await note.waitFor()
    expect(await main.getByRole('button', { name: 'Apply 237 changes' }).isDisabled()).toBe(true)
    await note.getByRole('button', { name: 'Read directory' }).waitFor()

    // The same on the dashboard and on the attribute page.
    for (const [path, heading] of [
      ['/', 'Dashboard'],
      ['/attributes/company', 'Company'],
    ] as const) {
      await page.locator('aside').getByRole('link', { name: heading }).click()
      await page.waitForURL(`${ORIGIN}${path}`)
      await page.getByRole('heading', { name: heading, level: 1 }).waitFor()
      await page.getByRole('status').filter({ hasText: OUTDATED }).getByRole('button', { name: 'Read directory' }).waitFor()
    }

    // Reading again brings the page up to date: nothing is left to apply.
    await page.locator('aside').getByRole('link', { name: 'Review & apply' }).click()
    await page.waitForURL(`${ORIGIN}/preview`)
    const before = (await latestSnapshot(a, ids)).id
    await main.getByRole('status').filter({ hasText: OUTDATED }).getByRole('button', { name: 'Read directory' }).click()
    expect(await toast(page, 'Directory read')).toEqual({ role: 'status', detail: '1,200 users loaded. Nothing was changed.' })
    await snapshotAfter(a, ids, before)
    await main.getByRole('button', { name: 'Apply 0 changes' }).waitFor()
    expect(await main.getByText(OUTDATED).count()).toBe(0)
    expect(await main.getByRole('button', { name: 'Apply 0 changes' }).isDisabled()).toBe(true)
    expect((await call<Run[]>(a, 'list_runs', { projectId: ids.projectId })).length).toBe(1)
  })
})
