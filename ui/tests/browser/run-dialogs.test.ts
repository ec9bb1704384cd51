// The undo and redo dialogs of a run page that shows its run as it was before it changed, in a real browser
// against the real back end and its demo directory: each dialog opens at once, the run is loaded
// again behind it, and its counts follow; a reload that fails leaves the page and the dialog.

import { describe, expect, test } from 'vitest'
import type { RunDetails } from '../../app/lib/types'
import { ORIGIN, type App } from './harness'
import { applyDirectly, call, group, setUp, squeeze, stats, statsOf, toast } from './run-steps'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()

const COMPANY_SOURCES = ['Muster GmbH', 'Muster Gmbh', 'Muster', 'MUSTER GMBH']

const cases = [
  {
    button: 'Undo run' as const,
    title: 'Undo run #1',
    undone: false,
    // Behind the page's back: one of its users gets another value, and the run is undone; that
    // change is left as a rollback conflict, the one change that undo still takes up.
    change: async (a: App) => {
      const changed = (await call<RunDetails>(a, 'run_details', { runId: 1 })).changes[0]!
      await a.driver.modifyDirectory({ dn: changed.userDn, attribute: 'company', remove: 'Muster GmbH', add: 'Other GmbH' })
      await call(a, 'rollback_run', { runId: 1 })
    },
    before: 'Restores the exact previous value of 237 applied changes in MUSTER.TEST.',
    after: 'Restores the exact previous value of 1 applied changes in MUSTER.TEST.',
    // The change left over meets the other value again.
    done: { title: 'Rollback run #1', detail: '236 / 237 restored · 1 conflicts · 0 failed' },
  },
  {
    button: 'Redo run' as const,
    title: 'Redo run #1',
    undone: true,
    change: async (a: App) => {
      const changed = (await call<RunDetails>(a, 'run_details', { runId: 1 })).changes[0]!
      await a.driver.modifyDirectory({ dn: changed.userDn, attribute: 'company', remove: changed.oldValue, add: 'Other GmbH' })
      await call(a, 'redo_run', { runId: 1 })
    },
    before: 'Re-applies 237 changes that are not applied right now.',
    after: 'Re-applies 1 changes that are not applied right now.',
    done: { title: 'Redo run #1', detail: '236 / 237 applied · 1 conflicts · 0 failed' },
  },
]

/** Run #1 of the company group (undone first for a redo), its page loaded, then changed behind it. */
async function runPageOutOfDate(c: (typeof cases)[number]) {
  const a = await open()
  const ids = await setUp(a)
  await group(a, ids, 'company', 'Muster GmbH', COMPANY_SOURCES)
  await applyDirectly(a, ids)
  if (c.undone) await call(a, 'rollback_run', { runId: 1 })
  const { page } = a
  const main = page.locator('main')
  await page.goto(`${ORIGIN}/history/1`)
  await main.getByRole('tab', { name: `Audit log (${c.undone ? 474 : 237})` }).waitFor()
  const shown = await stats(page)
  // The page does not see the change happen (its progress events are not delivered), so that
  // what it shows is the run as it was.
  const deliver = a.driver.onEvent
  a.driver.onEvent = () => {}
  await c.change(a)
  a.driver.onEvent = deliver
  return { a, page, main, shown, dialog: page.getByRole('dialog', { name: c.title }) }
}

describe('the undo and redo dialogs', () => {
  test.each(cases)('"$button" opens its dialog while the run is loaded again; its counts follow the reload', async (c) => {
    const { a, page, main, dialog } = await runPageOutOfDate(c)
    const held = a.holdAnswer('run_details')
    await main.getByRole('button', { name: c.button }).click()
    // Open before the run has been loaded again: with the counts the page had.
    await dialog.waitFor()
    await expect.poll(async () => squeeze(await dialog.textContent())).toContain(c.before)
    await held.answered
    await expect.poll(async () => squeeze(await dialog.textContent())).toContain(c.before)

    held.release()
    await expect.poll(async () => squeeze(await dialog.textContent())).toContain(c.after)
    await expect.poll(() => stats(page)).toEqual(await statsOf(a, 1))
    await expect.poll(() => dialog.getByRole('button', { name: c.button }).isDisabled()).toBe(false)
  })

  test.each(cases)('"$button" whose reload fails keeps the page and the dialog, and says why', async (c) => {
    const { a, page, main, shown, dialog } = await runPageOutOfDate(c)
    a.failingCommands.set('run_details', { code: 'storage', message: 'Storage error: database is locked' })
    await main.getByRole('button', { name: c.button }).click()
    await dialog.waitFor()
    await expect.poll(() => toast(page, 'Could not load run')).toEqual({ role: 'alert', detail: 'Storage error: database is locked' })
    await a.quiet()

    // The run as the page had it, with its dialog still open on it (which hides the page from the
    // accessibility tree meanwhile).
    await expect.poll(async () => squeeze(await main.locator('h1').textContent())).toBe('Run #1')
    await expect.poll(() => main.getByText('The run could not be loaded.').count()).toBe(0)
    await expect.poll(() => stats(page)).toEqual(shown)
    await expect.poll(() => dialog.isVisible()).toBe(true)
    await expect.poll(async () => squeeze(await dialog.textContent())).toContain(c.before)

    // It still works: the back end takes up what is left to do.
    a.failingCommands.delete('run_details')
    await dialog.getByRole('button', { name: c.button }).click()
    await expect.poll(() => toast(page, c.done.title)).toEqual({ role: 'alert', detail: c.done.detail })
    await dialog.waitFor({ state: 'detached' })
    await expect.poll(() => stats(page)).toEqual(await statsOf(a, 1))
  })
})
