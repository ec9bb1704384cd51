// Leaving or reloading a page while its directory operation still works, and coming back to it, in
// a real browser against the real back end and its demo directory. The operation's answer is held
// back (the back end has finished it) until the user has left or come back, so that it always
// arrives at a page other than the one that started it.

import type { Page } from 'playwright-core'
import { describe, expect, test } from 'vitest'
import type { Run, RunDetails } from '../../app/lib/types'
import { accessibilityFindings } from './axe'
import { ORIGIN, type App } from './harness'
import { applyDirectly, call, group, latestSnapshot, setUp, snapshotAfter, squeeze, stats, statsOf, toast, watchToasts } from './run-steps'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()

const APPLIED = '237 successful · 0 conflicts · 0 failed'
const COMPANY_SOURCES = ['Muster GmbH', 'Muster Gmbh', 'Muster', 'MUSTER GMBH']
const OUTDATED = 'The directory was changed by a run after this snapshot was read.'

/**
 * Run #1 of the company group (undone first, for a redo), its page opened from the history, and the
 * dialog of `button` open on it.
 */
async function runDialogOpened(button: 'Undo run' | 'Redo run') {
  const a = await open()
  const ids = await setUp(a)
  await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
  await applyDirectly(a, ids)
  if (button === 'Redo run') await call(a, 'rollback_run', { runId: 1 })
  const { page } = a
  await page.goto(`${ORIGIN}/history`)
  const main = page.locator('main')
  await main.locator('tbody tr').first().click()
  await page.waitForURL(`${ORIGIN}/history/1`)
  await main.getByRole('button', { name: button }).click()
  const dialog = page.getByRole('dialog', { name: `${button.split(' ')[0]} run #1` })
  await dialog.waitFor()
  return { a, ids, dialog }
}

/** On the review page: the 237 company changes applied with APPLY, the apply's answer held back. */
async function applyWithAnswerHeld(a: App) {
  const dialog = a.page.getByRole('dialog', { name: 'Apply changes to Active Directory' })
  await a.page.locator('main').getByRole('button', { name: 'Apply 237 changes' }).click()
  await dialog.getByLabel('Type APPLY to confirm').fill('APPLY')
  const held = a.holdAnswer('apply_plan')
  await dialog.getByRole('button', { name: 'Apply 237 changes' }).click()
  await held.answered
  return held
}

describe('leaving a page during its operation', () => {
  test.each([
    { button: 'Undo run' as const, command: 'rollback_run', title: 'Rollback run #1', detail: '237 / 237 restored · 0 conflicts · 0 failed' },
    { button: 'Redo run' as const, command: 'redo_run', title: 'Redo run #1', detail: '237 / 237 applied · 0 conflicts · 0 failed' },
  ])('"$button", then Back: only the operation\'s own toast, and the run page is not loaded again', async (c) => {
    const { a, ids, dialog } = await runDialogOpened(c.button)
    const { page } = a
    const main = page.locator('main')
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

    await expect.poll(() => toast(page, c.title)).toEqual({ role: 'status', detail: c.detail })
    // The run was still followed by a fresh read of the directory.
    await snapshotAfter(a, ids, before)
    await a.quiet()
    await expect.poll(toasts).toEqual([c.title])
    expect(a.sentCommands.slice(sentBefore)).not.toContain('run_details')
    await expect.poll(() => page.url()).toBe(`${ORIGIN}/history`)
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
    const before = (await latestSnapshot(a, ids)).id
    const held = await applyWithAnswerHeld(a)

    await page.evaluate(() => window.history.back())
    await page.waitForURL(`${ORIGIN}/`)
    await main.getByRole('heading', { name: 'Dashboard' }).waitFor()
    held.release()

    await expect.poll(() => toast(page, 'Run #1 finished')).toEqual({ role: 'status', detail: APPLIED })
    await snapshotAfter(a, ids, before)
    await a.quiet()
    await expect.poll(() => page.url()).toBe(`${ORIGIN}/`)
    await expect.poll(() => main.getByRole('heading', { name: 'Dashboard' }).count()).toBe(1)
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
    const held = await applyWithAnswerHeld(a)
    await page.reload()
    held.release()
    await expect.poll(async () => (await call<Run[]>(a, 'list_runs', { projectId: ids.projectId })).map((r) => r.counts.applied)).toEqual([237])

    // The review page still has the snapshot from before the run, and says so.
    const note = main.getByRole('status').filter({ hasText: OUTDATED })
    await note.waitFor()
    await expect.poll(() => main.getByRole('button', { name: 'Apply 237 changes' }).isDisabled()).toBe(true)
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
    // The attribute page says the same: its note must not be the one clicked.
    await main.getByRole('heading', { name: 'Normalization preview', level: 1 }).waitFor()
    const before = (await latestSnapshot(a, ids)).id
    await main.getByRole('status').filter({ hasText: OUTDATED }).getByRole('button', { name: 'Read directory' }).click()
    await expect.poll(() => toast(page, 'Directory read')).toEqual({ role: 'status', detail: '1,200 users loaded. Nothing was changed.' })
    await snapshotAfter(a, ids, before)
    await main.getByRole('button', { name: 'Apply 0 changes' }).waitFor()
    await expect.poll(() => main.getByText(OUTDATED).count()).toBe(0)
    await expect.poll(() => main.getByRole('button', { name: 'Apply 0 changes' }).isDisabled()).toBe(true)
    await expect.poll(async () => (await call<Run[]>(a, 'list_runs', { projectId: ids.projectId })).length).toBe(1)
  })
})

/** What the run page offers and says: its two buttons and the notice of a running operation. */
async function offered(page: Page) {
  const main = page.locator('main')
  const notice = main.getByRole('region', { name: 'Running operation' })
  return {
    undo: !(await main.getByRole('button', { name: 'Undo run' }).isDisabled()),
    redo: !(await main.getByRole('button', { name: 'Redo run' }).isDisabled()),
    running: (await notice.count()) === 0 ? '' : squeeze(await notice.textContent()),
  }
}

describe('coming back to a run page while its operation runs', () => {
  test.each([
    {
      button: 'Undo run' as const,
      command: 'rollback_run',
      title: 'Rollback run #1',
      running: 'This run is being undone. It is loaded again when the undo has finished.',
      after: { undo: false, redo: true, running: '' },
    },
    {
      button: 'Redo run' as const,
      command: 'redo_run',
      title: 'Redo run #1',
      running: 'This run is being redone. It is loaded again when the redo has finished.',
      after: { undo: true, redo: false, running: '' },
    },
  ])('"$button", Back, then Forward: the run is shown as running, and loaded again when it has finished', async (c) => {
    const { a, dialog } = await runDialogOpened(c.button)
    const { page } = a
    const main = page.locator('main')
    const held = a.holdAnswer(c.command)
    await dialog.getByRole('button', { name: c.button }).click()
    await held.answered
    await page.evaluate(() => window.history.back())
    await main.getByRole('heading', { name: 'History & audit' }).waitFor()
    await page.evaluate(() => window.history.forward())
    await main.getByRole('heading', { name: 'Run #1' }).waitFor()
    await main.getByRole('tab', { name: /^Audit log \(\d+\)$/ }).waitFor()

    // While the operation runs, neither operation is offered, and its progress is told.
    await expect.poll(() => offered(page)).toEqual({ undo: false, redo: false, running: expect.stringContaining(c.running) })
    const region = main.getByRole('region', { name: 'Running operation' })
    await region.getByRole('progressbar').waitFor()
    await expect.poll(() => region.getByRole('status').getAttribute('aria-busy')).toBe('true')
    expect(await accessibilityFindings(page, 'run page, operation running')).toEqual([])

    const sentBefore = a.sentCommands.length
    held.release()
    await expect.poll(async () => (await toast(page, c.title)).role).toBe('status')
    await expect.poll(() => offered(page)).toEqual(c.after)
    await expect.poll(() => a.sentCommands.slice(sentBefore)).toContain('run_details')
    await expect.poll(() => stats(page)).toEqual(await statsOf(a, 1))
  })

  test('an apply left for the run history: its run is shown as being applied, then as applied', async () => {
    const a = await open()
    const ids = await setUp(a)
    await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
    const { page } = a
    const main = page.locator('main')

    await page.goto(`${ORIGIN}/`)
    await page.getByRole('button', { name: 'Review changes' }).click()
    await page.waitForURL(`${ORIGIN}/preview`)
    const held = await applyWithAnswerHeld(a)
    await page.evaluate(() => window.history.back())
    await main.getByRole('heading', { name: 'Dashboard' }).waitFor()
    await page.locator('aside').getByRole('link', { name: 'History & audit' }).click()
    // The dashboard has a table of its own: its rows must not be the ones clicked.
    await page.waitForURL(`${ORIGIN}/history`)
    await main.getByRole('heading', { name: 'History & audit' }).waitFor()
    await main.locator('tbody tr').first().click()
    await main.getByRole('heading', { name: 'Run #1' }).waitFor()
    await main.getByRole('tab', { name: /^Audit log \(\d+\)$/ }).waitFor()
    await expect.poll(() => offered(page)).toEqual({
      undo: false,
      redo: false,
      running: expect.stringContaining('This run is being applied. It is loaded again when the apply has finished.'),
    })
    await expect.poll(() => main.getByRole('region', { name: 'Cut-off run' }).count()).toBe(0)

    held.release()
    await expect.poll(() => toast(page, 'Run #1 finished')).toEqual({ role: 'status', detail: APPLIED })
    await expect.poll(() => offered(page)).toEqual({ undo: true, redo: false, running: '' })
    await expect.poll(() => stats(page)).toEqual(await statsOf(a, 1))
  })
})

describe('a run page that was loaded before its run changed', () => {
  test.each([
    {
      button: 'Undo run',
      // Before it is undone behind the page's back, one of its users gets another value.
      before: async (a: App) => {
        const changed = (await call<RunDetails>(a, 'run_details', { runId: 1 })).changes[0]!
        await a.driver.modifyDirectory({ dn: changed.userDn, attribute: 'company', remove: 'Muster GmbH', add: 'Other GmbH' })
        await call(a, 'rollback_run', { runId: 1 })
      },
      undone: false,
      text: 'Restores the exact previous value of 1 applied changes in MUSTER.TEST.',
    },
    {
      button: 'Redo run',
      before: async (a: App) => {
        const changed = (await call<RunDetails>(a, 'run_details', { runId: 1 })).changes[0]!
        await a.driver.modifyDirectory({ dn: changed.userDn, attribute: 'company', remove: changed.oldValue, add: 'Other GmbH' })
        await call(a, 'redo_run', { runId: 1 })
      },
      undone: true,
      text: 'Re-applies 1 changes that are not applied right now.',
    },
  ])('the "$button" dialog counts the run as it is when it opens', async (c) => {
    const a = await open()
    const ids = await setUp(a)
    await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
    await applyDirectly(a, ids)
    if (c.undone) await call(a, 'rollback_run', { runId: 1 })
    const { page } = a
    const main = page.locator('main')
    await page.goto(`${ORIGIN}/history/1`)
    await main.getByRole('tab', { name: 'Audit log (' + (c.undone ? 474 : 237) + ')' }).waitFor()

    await c.before(a)
    await main.getByRole('button', { name: c.button }).click()
    const dialog = page.getByRole('dialog', { name: `${c.button.split(' ')[0]} run #1` })
    await expect.poll(async () => squeeze(await dialog.textContent())).toContain(c.text)
    await expect.poll(() => stats(page)).toEqual(await statsOf(a, 1))
  })
})

describe('an operation refused after it recorded changes', () => {
  // What the back end answers when a run's connection is lost on the way (its text, as it stands).
  const stopped = (rollback: boolean, done: number) => ({
    code: 'notConnected',
    message:
      'Not connected to a directory: the connection to localhost was lost (a request timed out). ' +
      `The ${rollback ? 'rollback' : 'run'} stopped after ${done} of 237 changes; the other ${237 - done} keep ` +
      `their states. Sign in again and ${rollback ? 'undo the run again' : 'redo the run'} to continue it.`,
  })

  // The driver really carries the apply out, with its progress events; the page gets the refusal.
  // Refused before the driver saw it, nothing was recorded and the toast says so.
  test.each([
    { when: 'after its changes were recorded', after: true, title: 'Run #1 stopped' },
    { when: 'before it ran', after: false, title: 'Nothing was applied' },
  ])('an apply refused $when: the toast title says so', async (c) => {
    const a = await open()
    const ids = await setUp(a)
    await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
    const { page } = a
    await page.goto(`${ORIGIN}/preview`)
    const dialog = page.getByRole('dialog', { name: 'Apply changes to Active Directory' })
    await page.locator('main').getByRole('button', { name: 'Apply 237 changes' }).click()
    await dialog.getByLabel('Type APPLY to confirm').fill('APPLY')
    const refusal = stopped(false, 237)
    ;(c.after ? a.refusedAfterRunning : a.failingCommands).set('apply_plan', refusal)
    await dialog.getByRole('button', { name: 'Apply 237 changes' }).click()
    await expect.poll(() => toast(page, c.title)).toEqual({ role: 'alert', detail: refusal.message })
    await expect.poll(async () => (await call<Run[]>(a, 'list_runs', { projectId: ids.projectId })).map((r) => r.counts.applied)).toEqual(c.after ? [237] : [])
  })

  test.each([
    { button: 'Undo run' as const, command: 'rollback_run', title: 'Rollback run #1 stopped', rollback: true },
    { button: 'Redo run' as const, command: 'redo_run', title: 'Redo run #1 stopped', rollback: false },
  ])('"$button" refused after its changes were recorded: the toast says it stopped, and the run is loaded again', async (c) => {
    const { a, dialog } = await runDialogOpened(c.button)
    const { page } = a
    const refusal = stopped(c.rollback, 237)
    a.refusedAfterRunning.set(c.command, refusal)
    const sentBefore = a.sentCommands.length
    await dialog.getByRole('button', { name: c.button }).click()
    await expect.poll(() => toast(page, c.title)).toEqual({ role: 'alert', detail: refusal.message })
    await expect.poll(() => a.sentCommands.slice(sentBefore)).toContain('run_details')
    await expect.poll(async () => stats(page)).toEqual(await statsOf(a, 1))
  })
})
