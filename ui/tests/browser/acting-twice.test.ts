// Every button that starts a command, double-clicked in a real browser against the real back end
// and its demo directory: the second click lands while the first one's command still works, and
// does nothing. One record and one toast per double-click.

import type { Page } from 'playwright-core'
import { describe, expect, test } from 'vitest'
import type { AttributeOverview, Plan, Project, Run, Snapshot } from '../../app/lib/types'
import { ORIGIN, type App } from './harness'
import { applyDirectly, call, distinctFreeValues, group, holders, latestSnapshot, setUp, snapshotAfter, watchToasts } from './run-steps'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()

const panel = (page: Page, title: string) =>
  page.locator('section').filter({ has: page.getByRole('heading', { name: title, exact: true }) })

const projects = (a: App) => call<Project[]>(a, 'list_projects')
// How often the page called `cmd` since the test's set-up (`fromHere`).
const sent = (a: App, cmd: string) => a.sentCommands.filter((name) => name === cmd).length
const fromHere = (a: App) => {
  a.sentCommands.length = 0
}

describe('connect page and dashboard', () => {
  test('the demo directory and Continue, each double-clicked, connect once and make one project with one plan', async () => {
    const a = await open()
    const { page } = a
    await page.goto(`${ORIGIN}/`)
    await page.waitForURL(`${ORIGIN}/connect`)
    await page.getByRole('button', { name: 'Try with demo directory' }).dblclick()
    await page.getByRole('heading', { name: /^Connected to / }).waitFor()
    await a.quiet()
    expect(sent(a, 'connect_demo')).toBe(1)

    await page.getByRole('button', { name: 'Continue', exact: true }).dblclick()
    await page.waitForURL(`${ORIGIN}/`)
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor()
    await a.quiet()
    const made = await projects(a)
    expect(made.map((p) => p.name)).toEqual(['MUSTER.TEST'])
    await expect.poll(async () => (await call<Plan[]>(a, 'list_plans', { projectId: made[0]!.id })).map((p) => p.name)).toEqual([
      'Normalization plan',
    ])
  })

  test('"Read directory" after a reload without a project, then "Read again": one project, one snapshot, one toast each', async () => {
    const a = await open()
    const { page } = a
    // Connected, but no project yet: the page is reloaded after connecting.
    await page.goto(`${ORIGIN}/connect`)
    await page.getByRole('heading', { name: 'Connect to Active Directory' }).waitFor()
    await call(a, 'connect_demo')
    await page.goto(`${ORIGIN}/`)
    fromHere(a)
    const snapshotPanel = panel(page, 'Snapshot (READ)')
    const toasts = await watchToasts(page)

    await snapshotPanel.getByRole('button', { name: 'Read directory' }).dblclick()
    await snapshotPanel.getByRole('button', { name: 'Read again' }).waitFor()
    await a.quiet()
    const made = await projects(a)
    expect(made).toHaveLength(1)
    const first = await call<Snapshot>(a, 'latest_snapshot', { projectId: made[0]!.id })
    expect(first.id).toBe(1)
    expect(sent(a, 'read_directory')).toBe(1)
    await expect.poll(toasts).toEqual(['Directory read'])

    await snapshotPanel.getByRole('button', { name: 'Read again' }).dblclick()
    await a.quiet()
    expect(sent(a, 'read_directory')).toBe(2)
    await expect.poll(async () => (await call<Snapshot>(a, 'latest_snapshot', { projectId: made[0]!.id })).id).toBe(2)
    await expect.poll(toasts).toEqual(['Directory read', 'Directory read'])
  })
})

describe('plans page', () => {
  test('Save in the name dialogs and "Delete plan", double-clicked, act once', async () => {
    const a = await open()
    const ids = await setUp(a)
    const { page } = a
    await page.goto(`${ORIGIN}/plans`)
    fromHere(a)
    const main = page.locator('main')
    await main.getByRole('button', { name: 'New plan' }).click()
    let dialog = page.getByRole('dialog', { name: 'New plan' })
    await dialog.getByPlaceholder('Name').fill('Second plan')
    await dialog.getByRole('button', { name: 'Save' }).dblclick()
    await dialog.waitFor({ state: 'detached' })
    await a.quiet()
    const plans = await call<Plan[]>(a, 'list_plans', { projectId: ids.projectId })
    expect(plans.map((p) => p.name).sort()).toEqual(['Normalization plan', 'Second plan'])

    await main.getByRole('button', { name: 'New project' }).click()
    dialog = page.getByRole('dialog', { name: 'New project' })
    await dialog.getByPlaceholder('Name').fill('Second project')
    await dialog.getByRole('button', { name: 'Save' }).dblclick()
    await dialog.waitFor({ state: 'detached' })
    await a.quiet()
    await expect.poll(async () => (await projects(a)).map((p) => p.name).sort()).toEqual(['MUSTER.TEST', 'Second project'])

    // The new project's own plan, deleted with a double-click: one deletion, one toast.
    const toasts = await watchToasts(page)
    await main.getByRole('listitem').filter({ hasText: 'Normalization plan' }).getByRole('button', { name: 'Delete plan' }).click()
    dialog = page.getByRole('dialog', { name: 'Delete plan?' })
    await dialog.getByRole('button', { name: 'Delete plan' }).dblclick()
    await main.getByText('No plans yet.').waitFor()
    await a.quiet()
    expect(sent(a, 'delete_plan')).toBe(1)
    await expect.poll(toasts).toEqual(['Plan „Normalization plan" deleted'])
  })
})

describe('attribute page', () => {
  test('"Create group", the trash icon and the header\'s Undo, double-clicked, act once', async () => {
    const a = await open()
    const ids = await setUp(a)
    const { page } = a
    await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    await group(a, ids, 'l', 'München', ['München', 'München '])
    await page.goto(`${ORIGIN}/attributes/l`)
    await page.getByRole('heading', { name: 'City' }).waitFor()
    fromHere(a)
    // The grouping page has no main landmark of its own: its parts are found in the whole page.
    const toasts = await watchToasts(page)
    const groupsOf = async () =>
      (await call<AttributeOverview>(a, 'attribute_overview', { ...ids, attribute: 'l' })).groups.map((g) => g.group.targetValue)

    // Two ungrouped spellings of one city, grouped with a double-click on "Create group".
    const overview = await call<AttributeOverview>(a, 'attribute_overview', { ...ids, attribute: 'l' })
    for (const value of distinctFreeValues(overview, 2))
      await page.getByRole('checkbox', { name: `Select ${value}`, exact: true }).check()
    await page.getByRole('button', { name: 'New group' }).click()
    const dialog = page.getByRole('dialog', { name: 'Create normalization group' })
    await dialog.getByLabel('Target value').fill('Grouped once')
    await dialog.getByRole('button', { name: 'Create group' }).dblclick()
    await dialog.waitFor({ state: 'detached' })
    await a.quiet()
    expect(sent(a, 'create_group')).toBe(1)
    await expect.poll(async () => (await groupsOf()).sort()).toEqual(['Berlin', 'Grouped once', 'München'])

    // The trash icon of one group.
    const berlin = page.locator('li[data-group-id]').filter({ hasText: 'Berlin' })
    await berlin.getByRole('button', { name: 'Delete group (Delete)' }).dblclick()
    await berlin.waitFor({ state: 'detached' })
    await a.quiet()
    expect(sent(a, 'delete_group')).toBe(1)
    await expect.poll(async () => (await groupsOf()).sort()).toEqual(['Grouped once', 'München'])

    // Undo in the header: one step back (the deleted group returns), not two.
    await page.locator('header').getByRole('button', { name: 'Undo', exact: true }).dblclick()
    await page.locator('li[data-group-id]').filter({ hasText: 'Berlin' }).waitFor()
    await a.quiet()
    expect(sent(a, 'undo_plan_edit')).toBe(1)
    await expect.poll(async () => (await groupsOf()).sort()).toEqual(['Berlin', 'Grouped once', 'München'])
    await expect.poll(toasts).toEqual(['Group „Berlin" removed'])
  })
})

describe('review and run pages', () => {
  test('the apply confirmation and the undo and redo confirmations, double-clicked, run once', async () => {
    const a = await open()
    const ids = await setUp(a)
    const { page } = a
    const berlin = await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    await page.goto(`${ORIGIN}/preview`)
    fromHere(a)
    const main = page.locator('main')
    const toasts = await watchToasts(page)
    await main.getByRole('button', { name: `Apply ${berlin} changes` }).click()
    await page.getByRole('dialog').getByRole('button', { name: `Apply ${berlin} changes` }).dblclick()
    await page.waitForURL(`${ORIGIN}/history/1`)
    await main.getByRole('heading', { name: 'Run #1' }).waitFor()
    await a.quiet()
    expect(sent(a, 'apply_plan')).toBe(1)
    await expect.poll(async () => (await call<Run[]>(a, 'list_runs', { projectId: ids.projectId })).map((r) => r.id)).toEqual([1])

    for (const [button, title, command] of [
      ['Undo run', 'Undo run #1', 'rollback_run'],
      ['Redo run', 'Redo run #1', 'redo_run'],
    ] as const) {
      await main.getByRole('button', { name: button }).click()
      const dialog = page.getByRole('dialog', { name: title })
      await dialog.getByRole('button', { name: button }).dblclick()
      await dialog.waitFor({ state: 'detached' })
      await a.quiet()
      expect(sent(a, command)).toBe(1)
    }
    await expect.poll(toasts).toEqual(['Run #1 finished', 'Rollback run #1', 'Redo run #1'])
  })

  test('"Refresh snapshot" in the conflicts banner, double-clicked, reads once', async () => {
    const a = await open()
    const ids = await setUp(a)
    const { page } = a
    await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    const victim = (await holders(a, ids, 'l', ['berlin']))[0]!
    await a.driver.modifyDirectory({ dn: victim.dn, attribute: 'l', remove: 'berlin', add: 'Potsdam' })
    const run = await applyDirectly(a, ids)
    expect(run.counts.conflict).toBe(1)

    await page.goto(`${ORIGIN}/history/${run.id}`)
    const banner = page.locator('main').getByRole('status').filter({ hasText: 'Some values were changed outside this run' })
    await banner.waitFor()
    const before = (await latestSnapshot(a, ids)).id
    fromHere(a)
    const toasts = await watchToasts(page)
    await banner.getByRole('button', { name: 'Refresh snapshot' }).dblclick()
    await snapshotAfter(a, ids, before)
    await a.quiet()
    expect(sent(a, 'read_directory')).toBe(1)
    await expect.poll(async () => (await latestSnapshot(a, ids)).id).toBe(before + 1)
    await expect.poll(toasts).toEqual(['Snapshot refreshed'])
  })
})
