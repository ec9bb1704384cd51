// The review-and-apply and run pages beyond the main journeys: the preview's filters, the pages
// without a connection, and loads that fail; in a real browser against the real back end.

import { describe, expect, test } from 'vitest'
import type { Preview } from '../../app/lib/types'
import { ORIGIN } from './harness'
import { applyDirectly, bodyRows, call, group, setUp, squeeze, toast } from './run-steps'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()

describe('the preview', () => {
  test('the filters narrow the changes, the choices list groups and containers; without a plan nothing is offered', async () => {
    const a = await open()
    const ids = await setUp(a)
    const berlin = await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    const spacedMunich = await group(a, ids, 'l', 'München', ['München', 'München '])
    const preview = await call<Preview>(a, 'preview_plan', { planId: ids.planId })
    // A logon name that is no part of another one ("anna.weber1" is part of "anna.weber12").
    const someone = preview.changes.find(
      (c) => c.oldValue === 'berlin' && preview.changes.filter((d) => d.accountName.includes(c.accountName)).length === 1,
    )!

    await a.page.goto(`${ORIGIN}/preview`)
    const main = a.page.locator('main')
    await main.getByRole('button', { name: `Apply ${berlin + spacedMunich} changes` }).waitFor()
    const groupChoice = main.getByRole('combobox', { name: 'Group' })
    await expect.poll(() => groupChoice.locator('option').allTextContents()).toEqual(['All groups', '→ Berlin', '→ München'])
    const containerChoice = main.getByRole('combobox', { name: 'Container' })
    const containerNames = () => containerChoice.locator('option').allTextContents()
    await expect.poll(async () => (await containerNames())[0]).toBe('All containers')
    await expect.poll(async () => (await containerNames()).slice(1)).toContain(someone.ou)
    // Once the list is there: no container twice.
    const containers = await containerNames()
    expect(new Set(containers).size).toBe(containers.length)
    const inSameOu = preview.changes.filter((c) => c.ou === someone.ou).length

    const cases: { set: () => Promise<unknown>; shown: number }[] = [
      // A logon name finds its user.
      { set: () => main.getByLabel('Search user').fill(someone.accountName.toUpperCase()), shown: 1 },
      { set: () => main.getByLabel('Search user').fill(''), shown: berlin + spacedMunich },
      // The trailing blank is part of the search: only the spelling with the blank is found.
      { set: () => main.getByLabel('Old value').fill('münchen '), shown: spacedMunich },
      { set: () => main.getByLabel('Old value').fill(''), shown: berlin + spacedMunich },
      { set: () => containerChoice.selectOption(someone.ou), shown: inSameOu },
      { set: () => containerChoice.selectOption(''), shown: berlin + spacedMunich },
      { set: () => groupChoice.selectOption('Berlin'), shown: berlin },
      { set: () => main.getByLabel('New value').fill('MÜN'), shown: 0 },
    ]
    for (const c of cases) {
      await c.set()
      await main.getByText(`Showing ${c.shown} of ${berlin + spacedMunich} changes`, { exact: true }).waitFor()
    }
    await main.getByText('No changes. Create groups for an attribute to plan changes.').waitFor()

    // Ctrl+F goes to the user filter.
    await a.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur())
    await a.page.keyboard.press('Control+f')
    await expect.poll(() => a.page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Search user')

    // No plan selected: the header says "—", and there is nothing to apply.
    await call(a, 'delete_plan', { planId: ids.planId })
    await a.page.reload()
    await main.getByText('Exactly these changes will be written. Plan —').waitFor()
    await expect.poll(() => main.getByRole('button', { name: 'Apply changes' }).isDisabled()).toBe(true)
    await expect.poll(() => main.getByRole('alert').count()).toBe(0)
  })
  test('the header\'s Undo and Redo change the plan under the preview: the page shows the new one at once, and it applies', async () => {
    const a = await open()
    const ids = await setUp(a)
    const berlin = await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    const munich = await group(a, ids, 'l', 'München', ['München', 'München '])
    await a.page.goto(`${ORIGIN}/preview`)
    const main = a.page.locator('main')
    const undo = a.page.locator('header').getByRole('button', { name: 'Undo', exact: true })
    const redo = a.page.locator('header').getByRole('button', { name: 'Redo', exact: true })
    const shows = async (changes: number) => {
      await main.getByText(`Showing ${changes} of ${changes} changes`, { exact: true }).waitFor()
      await main.getByRole('button', { name: `Apply ${changes} changes` }).and(a.page.locator(':enabled')).waitFor()
    }
    await shows(berlin + munich)

    // Each step back and forth: the page's counts are those of the plan as it now is.
    for (const [button, changes] of [[undo, berlin], [redo, berlin + munich], [undo, berlin]] as const) {
      await button.click()
      await shows(changes)
    }

    // What the page offers is what Apply takes: not refused as a stale preview.
    await main.getByRole('button', { name: `Apply ${berlin} changes` }).click()
    const dialog = a.page.getByRole('dialog', { name: 'Apply changes to Active Directory' })
    if (berlin > 50) await dialog.getByLabel('Type APPLY to confirm').fill('APPLY')
    await dialog.getByRole('button', { name: `Apply ${berlin} changes` }).click()
    await a.page.waitForURL(`${ORIGIN}/history/1`)
    await expect.poll(() => toast(a.page, 'Run #1 finished')).toEqual({ role: 'status', detail: `${berlin} successful · 0 conflicts · 0 failed` })
  })
})

describe('without a connection', () => {
  test('the plan and the runs can be reviewed, but nothing can be applied, undone or redone', async () => {
    const a = await open()
    const ids = await setUp(a)
    const berlin = await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    await applyDirectly(a, ids)
    await call(a, 'disconnect_directory')

    // Offline, as the connect page offers it; the pages are then reached through the navigation.
    await a.page.goto(`${ORIGIN}/connect`)
    await a.page.getByRole('button', { name: 'Continue offline (local plans only)' }).click()
    await a.page.getByRole('link', { name: 'Review & apply' }).click()
    const main = a.page.locator('main')
    await main.getByText(`Showing ${berlin} of ${berlin} changes`, { exact: true }).waitFor()
    await expect.poll(async () => squeeze(await main.getByText('● AD disconnected').locator('..').textContent())).toBe(
      '● AD disconnected — you can review and edit the local plan. Apply is disabled. Connect',
    )
    const apply = main.getByRole('button', { name: `Apply ${berlin} changes` })
    await expect.poll(() => apply.isDisabled()).toBe(true)
    await expect.poll(() => apply.locator('..').getAttribute('title')).toBe('Connect to Active Directory to apply')

    await a.page.getByRole('link', { name: 'History & audit' }).click()
    await a.page.waitForURL(`${ORIGIN}/history`)
    await main.getByRole('heading', { name: 'History & audit' }).waitFor()
    await main.locator('tbody tr').first().click()
    await main.getByRole('heading', { name: 'Run #1' }).waitFor()
    await main.getByText('Connect to MUSTER.TEST to undo or redo this run.').waitFor()
    await expect.poll(() => main.getByRole('button', { name: 'Undo run' }).isDisabled()).toBe(true)
    await expect.poll(() => main.getByRole('button', { name: 'Redo run' }).isDisabled()).toBe(true)
    // The changes and their filters still work.
    await main.getByRole('combobox', { name: 'Status' }).selectOption('applied')
    await expect.poll(() => bodyRows(a.page).count()).toBeGreaterThan(0)
    await main.getByRole('tab', { name: `Audit log (${berlin})` }).waitFor()

    await a.page.getByRole('link', { name: 'Review & apply' }).click()
    await main.getByRole('button', { name: 'Connect', exact: true }).click()
    await a.page.waitForURL(`${ORIGIN}/connect`)
  })
})

describe('failed loads', () => {
  const cases: {
    name: string
    read?: boolean
    fail?: string
    path: string
    toast?: { title: string; detail: string }
    shown: string
    absent: string
  }[] = [
    {
      name: 'the history',
      fail: 'list_runs',
      path: '/history',
      toast: { title: 'Could not load history', detail: 'Storage error: disk I/O error' },
      shown: 'The history could not be loaded.',
      absent: 'No runs yet.',
    },
    {
      name: 'the audit log',
      fail: 'audit_log',
      path: '/history/1',
      toast: { title: 'Could not load audit log', detail: 'Storage error: disk I/O error' },
      shown: 'The audit log could not be loaded.',
      absent: 'No audit entries',
    },
    {
      name: 'a run that does not exist',
      path: '/history/99',
      toast: { title: 'Could not load run', detail: 'Not found: run #99' },
      shown: 'The run could not be loaded.',
      absent: 'Run #99',
    },
    {
      name: 'the preview without a snapshot',
      read: false,
      path: '/preview',
      shown: 'Validation failed: No snapshot yet. Read the directory first.',
      absent: 'Showing',
    },
  ]

  test.each(cases)('$name is shown as a failure', async (c) => {
    const a = await open()
    const ids = await setUp(a, { read: c.read ?? true })
    if (c.read !== false) {
      await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
      await applyDirectly(a, ids)
    }
    if (c.fail) a.failingCommands.set(c.fail, { code: 'storage', message: 'Storage error: disk I/O error' })
    await a.page.goto(`${ORIGIN}${c.path}`)
    const main = a.page.locator('main')
    if (c.path === '/history/1') await main.getByRole('tab', { name: 'Audit log (0)' }).click()
    await main.getByText(c.shown).waitFor()
    const told = c.toast
    if (told) await expect.poll(() => toast(a.page, told.title)).toEqual({ role: 'alert', detail: told.detail })
    await expect.poll(() => main.getByText(c.absent).count()).toBe(0)
  })
})
