// Reviewing and applying a plan, and the run history with undo and redo, in a real browser
// against the real back end and its demo directory (1,200 users of MUSTER.TEST).

import { describe, expect, test } from 'vitest'
import type { AttributeOverview, AttributeStats, Run, RunDetails } from '../../app/lib/types'
import { ORIGIN } from './harness'
import {
  applyDirectly,
  bodyRows,
  call,
  cellTexts,
  group,
  holders,
  latestSnapshot,
  setUp,
  snapshotAfter,
  squeeze,
  stats,
  toast,
} from './run-steps'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()

describe('review and apply', () => {
  test('a small group applies without typing, 237 company changes with APPLY; progress, details and the new snapshot follow', async () => {
    const a = await open()
    const ids = await setUp(a)

    // A small group: every user spelled "berlin" becomes "Berlin".
    const small = await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    expect(small).toBeGreaterThan(0)
    expect(small).toBeLessThanOrEqual(50)
    await a.page.goto(`${ORIGIN}/preview`)
    const main = a.page.locator('main')
    await main.getByRole('button', { name: `Apply ${small} changes` }).click()
    const dialog = a.page.getByRole('dialog', { name: 'Apply changes to Active Directory' })
    await dialog.waitFor()
    await expect.poll(async () => squeeze(await dialog.textContent())).toContain('You are about to modify MUSTER.TEST as MUSTER\\demo.admin.')
    await expect.poll(() => dialog.locator('#apply-confirm').count()).toBe(0)
    await dialog.getByRole('button', { name: `Apply ${small} changes` }).click()
    await a.page.waitForURL(`${ORIGIN}/history/1`)
    await expect.poll(() => toast(a.page, 'Run #1 finished')).toEqual({ role: 'status', detail: `${small} successful · 0 conflicts · 0 failed` })
    await main.getByRole('heading', { name: 'Run #1' }).waitFor()

    // The company group that writes every Muster spelling of the same legal form as "Muster GmbH".
    const before = await call<AttributeOverview>(a, 'attribute_overview', { ...ids, attribute: 'company' })
    const sources = ['Muster Gmbh', 'Muster', 'MUSTER GMBH']
    const expected = before.values.filter((v) => sources.includes(v.value)).reduce((sum, v) => sum + v.userCount, 0)
    expect(expected).toBe(237)
    expect(await group(a, ids, 'company', 'Muster GmbH', ['Muster GmbH', ...sources])).toBe(expected)

    const snapshotBefore = (await latestSnapshot(a, ids)).id
    await a.page.goto(`${ORIGIN}/preview`)
    await main.getByRole('button', { name: 'Apply 237 changes' }).waitFor()
    const companyBefore = squeeze(await a.page.locator('aside a[href="/attributes/company"] > span').nth(1).textContent())
    await expect.poll(() => stats(a.page)).toMatchObject({ Changes: '237', 'Users affected': '237', Attributes: '1' })
    await main.getByRole('button', { name: 'Apply 237 changes' }).click()
    await dialog.waitFor()
    const confirm = dialog.getByRole('button', { name: 'Apply 237 changes' })
    await expect.poll(() => confirm.isDisabled()).toBe(true)
    await dialog.getByLabel('Type APPLY to confirm').fill('apply')
    await expect.poll(() => confirm.isDisabled()).toBe(true)
    await dialog.getByLabel('Type APPLY to confirm').fill('APPLY')

    // Every state the progress bar is drawn in, from here on.
    await a.page.evaluate(() => {
      const seen: string[] = []
      ;(window as unknown as { __bar: string[] }).__bar = seen
      new MutationObserver(() => {
        const bar = document.querySelector('[role="dialog"] [role="progressbar"]')
        if (!bar) return
        const fill = (bar.firstElementChild as HTMLElement).style.width
        const state = `${bar.getAttribute('aria-valuenow')}/${bar.getAttribute('aria-valuemax')} ${fill}`
        if (seen.at(-1) !== state) seen.push(state)
      }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true })
    })
    await confirm.click()
    await a.page.waitForURL(`${ORIGIN}/history/2`)
    await expect.poll(() => toast(a.page, 'Run #2 finished')).toEqual({ role: 'status', detail: '237 successful · 0 conflicts · 0 failed' })
    const drawnStates = () => a.page.evaluate(() => (window as unknown as { __bar: string[] }).__bar)
    await expect.poll(async () => (await drawnStates()).at(-1)).toBe('237/237 100%')
    const bar = await drawnStates()
    const done = bar.map((state) => Number(state.split('/')[0]))
    expect(done).toEqual([...done].sort((x, y) => x - y))

    await main.getByRole('heading', { name: 'Run #2' }).waitFor()
    await expect.poll(() => stats(a.page)).toEqual({ Changes: '237', Applied: '237', 'Rolled back': '0', Conflicts: '0', Failed: '0' })

    // The run was followed by a fresh read: the back end's newest snapshot holds no old spelling,
    // and the frame shows that snapshot's statistics.
    await snapshotAfter(a, ids, snapshotBefore)
    await expect.poll(() => holders(a, ids, 'company', sources)).toEqual([])
    const attributes = await call<AttributeStats[]>(a, 'list_attributes', ids)
    const company = attributes.find((s) => s.attribute.ldapName === 'company')!
    const companyAfter = `${company.groupedValues}/${company.uniqueValues}`
    expect(companyAfter).not.toBe(companyBefore)
    await a.page.locator('aside a[href="/attributes/company"]', { hasText: companyAfter }).waitFor()
  })

  test('a preview that went stale is refused, reloaded, and nothing is written', async () => {
    const a = await open()
    const ids = await setUp(a)
    const berlin = await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    const spelledBefore = (await holders(a, ids, 'l', ['berlin'])).length
    expect(spelledBefore).toBe(berlin)

    await a.page.goto(`${ORIGIN}/preview`)
    const main = a.page.locator('main')
    await main.getByRole('button', { name: `Apply ${berlin} changes` }).click()
    const dialog = a.page.getByRole('dialog', { name: 'Apply changes to Active Directory' })
    await dialog.waitFor()

    // Meanwhile the plan is edited in another tab of the program on the same back end.
    const otherTab = await a.context.newPage()
    await otherTab.goto(`${ORIGIN}/attributes/l`)
    await otherTab.getByRole('heading', { name: 'City' }).waitFor()
    const cologne = await group({ ...a, page: otherTab }, ids, 'l', 'Köln', ['Köln', 'Cologne'])
    await otherTab.close()
    await dialog.getByRole('button', { name: `Apply ${berlin} changes` }).click()
    await dialog.waitFor({ state: 'detached' })
    await expect.poll(() => toast(a.page, 'Nothing was applied')).toEqual({
      role: 'alert',
      detail: 'The plan changed since the preview was generated. Review the preview again before applying.',
    })
    await main.getByRole('button', { name: `Apply ${berlin + cologne} changes` }).waitFor()
    await expect.poll(() => a.page.url()).toBe(`${ORIGIN}/preview`)

    expect(await call<Run[]>(a, 'list_runs', { projectId: ids.projectId })).toEqual([])
    await call(a, 'read_directory', { projectId: ids.projectId })
    expect((await holders(a, ids, 'l', ['berlin'])).length).toBe(spelledBefore)
  })

})

describe('run history and details', () => {
  test('the history lists the run; the details filter and audit it; undo restores the old values and redo applies them again', async () => {
    const a = await open()
    const ids = await setUp(a)
    const sources = ['Muster Gmbh', 'Muster', 'MUSTER GMBH']
    const originalHolders = (await holders(a, ids, 'company', sources)).map((u) => u.dn).sort()
    expect(originalHolders).toHaveLength(await group(a, ids, 'company', 'Muster GmbH', ['Muster GmbH', ...sources]))
    const run = await applyDirectly(a, ids)
    expect(run.counts.applied).toBe(237)

    await a.page.goto(`${ORIGIN}/history`)
    const main = a.page.locator('main')
    const row = main.locator('tbody tr')
    await row.first().waitFor()
    await expect.poll(() => row.count()).toBe(1)
    const cells = async () => (await cellTexts(row)).map(squeeze)
    await expect.poll(() => cells().then((shown) => [shown[0], ...shown.slice(2)])).toEqual([
      '#1',
      'Normalization plan',
      'MUSTER\\demo.admin @ MUSTER.TEST',
      '237',
      '237',
      '0 / 0',
      'Applied',
    ])
    await expect.poll(() => cells().then((shown) => shown[1])).toMatch(/\d/)
    await expect.poll(() => row.locator('td').nth(6).getAttribute('class')).not.toContain('text-danger')

    await row.click()
    await a.page.waitForURL(`${ORIGIN}/history/1`)
    await main.getByRole('heading', { name: 'Run #1' }).waitFor()
    await expect.poll(() => stats(a.page)).toEqual({ Changes: '237', Applied: '237', 'Rolled back': '0', Conflicts: '0', Failed: '0' })
    const undo = main.getByRole('button', { name: 'Undo run' })
    const redo = main.getByRole('button', { name: 'Redo run' })
    await expect.poll(async () => [await undo.isDisabled(), await redo.isDisabled()]).toEqual([false, true])
    // The audit log is asked for once the changes are drawn.
    await main.getByRole('tab', { name: 'Audit log (237)' }).waitFor()
    await expect.poll(async () => (await main.getByRole('tab').allTextContents()).map(squeeze)).toEqual(['Changes (237)', 'Audit log (237)'])

    // The filters: a DN in other case finds its one change; a state that no change is in, none.
    const details = await call<RunDetails>(a, 'run_details', { runId: 1 })
    const one = details.changes[7]!
    const search = main.getByLabel('Search user or value')
    const status = main.getByRole('combobox', { name: 'Status' })
    await expect.poll(() => status.locator('option').allTextContents()).toEqual([
      'All states',
      'Pending',
      'Applied',
      'Conflict',
      'Failed',
      'Rolled back',
      'Rollback conflict',
      'Rollback failed',
    ])
    await search.fill(one.userDn.toUpperCase())
    await bodyRows(a.page).first().waitFor()
    await expect.poll(() => bodyRows(a.page).count()).toBe(1)
    await expect.poll(async () => (await cellTexts(bodyRows(a.page).first())).map(squeeze).slice(0, 6)).toEqual([
      one.displayName,
      'company',
      one.oldValue,
      '',
      'Muster GmbH',
      'Applied',
    ])
    await status.selectOption('conflict')
    await main.getByText('No changes match the filter').waitFor()
    await status.selectOption('applied')
    await search.fill('')
    await bodyRows(a.page).first().waitFor()

    // The audit log: one entry per change, with its values.
    await main.getByRole('tab', { name: 'Audit log (237)' }).click()
    const audit = main.getByRole('tabpanel', { name: 'Audit log' }).locator('tbody tr')
    await audit.first().waitFor()
    await expect.poll(() => audit.count()).toBe(237)
    await expect.poll(async () => (await cellTexts(audit.filter({ hasText: one.userDn }))).map(squeeze).slice(1)).toEqual(['Apply', one.userDn, 'company', `${one.oldValue} → Muster GmbH`, 'MUSTER\\demo.admin', 'success'])

    // Undo.
    const snapshotBefore = (await latestSnapshot(a, ids)).id
    await undo.click()
    const dialog = a.page.getByRole('dialog', { name: 'Undo run #1' })
    await dialog.waitFor()
    await expect.poll(async () => squeeze(await dialog.textContent())).toContain('Restores the exact previous value of 237 applied changes in MUSTER.TEST.')
    await dialog.getByRole('button', { name: 'Undo run' }).click()
    await expect.poll(() => toast(a.page, 'Rollback run #1')).toEqual({ role: 'status', detail: '237 / 237 restored · 0 conflicts · 0 failed' })
    await dialog.waitFor({ state: 'detached' })
    await main.getByRole('tab', { name: 'Audit log (474)' }).waitFor()
    await expect.poll(async () => (await main.locator('header').textContent()) ?? '').toContain('Rolled back')
    await expect.poll(() => stats(a.page)).toMatchObject({ Applied: '0', 'Rolled back': '237' })
    await expect.poll(async () => [await undo.isDisabled(), await redo.isDisabled()]).toEqual([true, false])
    await snapshotAfter(a, ids, snapshotBefore)
    await expect.poll(async () => (await holders(a, ids, 'company', sources)).map((u) => u.dn).sort()).toEqual(originalHolders)

    // Redo, confirmed with Ctrl+Enter.
    const snapshotRolledBack = (await latestSnapshot(a, ids)).id
    await redo.click()
    const redoDialog = a.page.getByRole('dialog', { name: 'Redo run #1' })
    await redoDialog.waitFor()
    await expect.poll(async () => squeeze(await redoDialog.textContent())).toContain('Re-applies 237 changes that are not applied right now.')
    await a.page.keyboard.press('Control+Enter')
    await expect.poll(() => toast(a.page, 'Redo run #1')).toEqual({ role: 'status', detail: '237 / 237 applied · 0 conflicts · 0 failed' })
    await main.getByRole('tab', { name: 'Audit log (711)' }).waitFor()
    await expect.poll(() => stats(a.page)).toMatchObject({ Applied: '237', 'Rolled back': '0' })
    await snapshotAfter(a, ids, snapshotRolledBack)
    await expect.poll(() => holders(a, ids, 'company', sources)).toEqual([])
  })

  test('a value changed in the directory after the run: the rollback reports it as a rollback conflict', async () => {
    const a = await open()
    const ids = await setUp(a)
    const berlin = await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    const run = await applyDirectly(a, ids)
    expect(run.counts.applied).toBe(berlin)
    const changed = (await call<RunDetails>(a, 'run_details', { runId: run.id })).changes[3]!
    expect(await a.driver.modifyDirectory({ dn: changed.userDn, attribute: 'l', remove: 'Berlin', add: 'Berlin-Mitte' })).toEqual({
      outcome: 'applied',
      message: '',
    })

    await a.page.goto(`${ORIGIN}/history/${run.id}`)
    const main = a.page.locator('main')
    await main.getByRole('button', { name: 'Undo run' }).click()
    const dialog = a.page.getByRole('dialog', { name: `Undo run #${run.id}` })
    await dialog.getByRole('button', { name: 'Undo run' }).click()
    await expect.poll(() => toast(a.page, `Rollback run #${run.id}`)).toEqual({
      role: 'alert',
      detail: `${berlin - 1} / ${berlin} restored · 1 conflicts · 0 failed`,
    })
    // A conflict of one change, not a failure of the operation.
    await dialog.waitFor({ state: 'detached' })
    await expect.poll(() => a.page.getByText('Nothing was changed').count()).toBe(0)

    await main.getByRole('tab', { name: `Audit log (${2 * berlin})` }).waitFor()
    await expect.poll(async () => (await main.locator('header').textContent()) ?? '').toContain('Partially rolled back')
    await expect.poll(() => stats(a.page)).toMatchObject({ Conflicts: '1', 'Rolled back': String(berlin - 1) })
    const banner = main.getByRole('status').filter({ hasText: 'Some values were changed outside this run' })
    await expect.poll(async () => squeeze(await banner.locator('p').textContent())).toBe(
      'Some values were changed outside this run and were not overwritten. Filter by “Conflict” for details. Refresh the snapshot to plan them again.',
    )
    await banner.getByRole('button', { name: 'Show conflicts' }).click()
    await expect.poll(() => main.getByRole('combobox', { name: 'Status' }).inputValue()).toBe('rollbackConflict')
    await expect.poll(() => bodyRows(a.page).count()).toBe(1)
    const cells = async () => (await cellTexts(bodyRows(a.page).first())).map(squeeze)
    await expect.poll(() => cells().then((shown) => shown.slice(0, 6))).toEqual([changed.displayName, 'l', 'berlin', '', 'Berlin', 'Rollback conflict'])
    await expect.poll(() => cells().then((shown) => shown[6])).not.toBe('')

    // The directory keeps the other administrator's value; every other user has the old one again.
    await banner.getByRole('button', { name: 'Refresh snapshot' }).click()
    await expect.poll(() => toast(a.page, 'Snapshot refreshed')).toEqual({
      role: 'status',
      detail: 'Review the preview again to plan changes for conflicting values.',
    })
    await expect.poll(async () => (await holders(a, ids, 'l', ['Berlin-Mitte'])).map((u) => u.dn)).toEqual([changed.userDn])
    await expect.poll(async () => (await holders(a, ids, 'l', ['berlin'])).length).toBe(berlin - 1)
  })

  test('an apply in which a change meets a conflict is reported as an error, not as a success', async () => {
    const a = await open()
    const ids = await setUp(a)
    const berlin = await group(a, ids, 'l', 'Berlin', ['Berlin', 'berlin'])
    const victim = (await holders(a, ids, 'l', ['berlin']))[0]!
    // The snapshot still says "berlin"; the directory no longer does.
    await a.driver.modifyDirectory({ dn: victim.dn, attribute: 'l', remove: 'berlin', add: 'Potsdam' })

    await a.page.goto(`${ORIGIN}/preview`)
    const main = a.page.locator('main')
    await main.getByRole('button', { name: `Apply ${berlin} changes` }).click()
    await a.page.getByRole('dialog').getByRole('button', { name: `Apply ${berlin} changes` }).click()
    await a.page.waitForURL(`${ORIGIN}/history/1`)
    await expect.poll(() => toast(a.page, 'Run #1 finished')).toEqual({
      role: 'alert',
      detail: `${berlin - 1} successful · 1 conflicts · 0 failed`,
    })
    await main.getByRole('heading', { name: 'Run #1' }).waitFor()
    await expect.poll(async () => (await main.locator('header').textContent()) ?? '').toContain('Partially applied')

    await a.page.goto(`${ORIGIN}/history`)
    const conflicts = main.locator('tbody tr td').nth(6)
    await conflicts.waitFor()
    await expect.poll(async () => squeeze(await conflicts.textContent())).toBe('1 / 0')
    await expect.poll(() => conflicts.getAttribute('class')).toContain('text-danger')
  })
})
