import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, test } from 'vitest'
import ApplyDialog from '~/components/run/ApplyDialog.vue'
import RunOperationDialog from '~/components/run/RunOperationDialog.vue'
import {
  applyToast,
  conflictFilterState,
  cutOffExecution,
  distinctSorted,
  filterPlannedChanges,
  filterRunChanges,
  madeOnEarlierDemo,
  operationToast,
  progressPercent,
  runIdFromPath,
  type PreviewFilters,
  type RunOperation,
} from '~/lib/runs'
import type { AuditEntry, Connection, PlannedChange, Preview, Run, RunAction, RunChange, RunCounts } from '~/lib/types'

afterEach(() => document.body.replaceChildren())

function planned(displayName: string, accountName: string, oldValue: string, newValue: string, ou: string): PlannedChange {
  return { userDn: `CN=${displayName},OU=${ou}`, displayName, accountName, ou, attribute: 'l', oldValue, newValue, groupId: 'g' }
}

const plannedChanges = [
  planned('Anna Weber', 'anna.weber1', 'Muenchen', 'München', 'Vertrieb'),
  planned('Jonas Becker', 'jonas.becker2', 'München ', 'München', 'IT'),
  planned('Lea Wagner', 'lea.wagner3', 'berlin', 'Berlin', 'IT'),
  planned('Paul Schulz', 'paul.schulz4', 'Frankfurt', 'Frankfurt am Main', 'Einkauf'),
]

describe('filterPlannedChanges', () => {
  const none: PreviewFilters = { user: '', oldValue: '', newValue: '', group: '', container: '' }
  const cases: { name: string; filters: Partial<PreviewFilters>; users: string[] }[] = [
    { name: 'no filter keeps every change in order', filters: {}, users: ['Anna Weber', 'Jonas Becker', 'Lea Wagner', 'Paul Schulz'] },
    { name: 'the user filter finds the account name, trimmed, in any case', filters: { user: '  LEA.WAGNER3 ' }, users: ['Lea Wagner'] },
    { name: 'the user filter runs on from the display name into the account name', filters: { user: 'becker jonas.b' }, users: ['Jonas Becker'] },
    { name: 'the user filter does not search the values', filters: { user: 'berlin' }, users: [] },
    { name: 'a blank typed at the end of the old value filter is searched', filters: { oldValue: 'münchen ' }, users: ['Jonas Becker'] },
    { name: 'the new value filter is not trimmed either', filters: { newValue: ' am' }, users: ['Paul Schulz'] },
    { name: 'the group is the exact new value', filters: { group: 'München' }, users: ['Anna Weber', 'Jonas Becker'] },
    { name: 'the group does not match a part of a value', filters: { group: 'Frankfurt' }, users: [] },
    { name: 'the container is exact', filters: { container: 'IT' }, users: ['Jonas Becker', 'Lea Wagner'] },
    { name: 'all conditions hold together', filters: { container: 'IT', group: 'Berlin', user: 'lea' }, users: ['Lea Wagner'] },
  ]
  test.each(cases)('$name', ({ filters, users }) => {
    expect(filterPlannedChanges(plannedChanges, { ...none, ...filters }).map((c) => c.displayName)).toEqual(users)
  })

  test('the choices are distinct and in character-code order, not the locale order', () => {
    expect(distinctSorted(['München', 'Berlin', 'berlin', 'Muenchen', 'Berlin', 'Ärzte'])).toEqual([
      'Berlin',
      'Muenchen',
      'München',
      'berlin',
      'Ärzte',
    ])
  })
})

function counts(partial: Partial<RunCounts>): RunCounts {
  return { total: 0, pending: 0, applied: 0, conflict: 0, failed: 0, rolledBack: 0, rollbackConflict: 0, rollbackFailed: 0, ...partial }
}

function run(id: number, partial: Partial<RunCounts>): Run {
  return {
    id,
    projectId: 'p',
    planId: 'q',
    planName: 'Plan',
    snapshotId: 1,
    domain: 'MUSTER.TEST',
    executedBy: 'demo.admin',
    createdAt: '2026-01-01T00:00:00.000Z',
    finishedAt: null,
    counts: counts(partial),
    status: 'applied',
  }
}

describe('the toasts after a run', () => {
  test.each([
    { counts: { total: 120, applied: 120 }, tone: 'success', detail: '120 successful · 0 conflicts · 0 failed' },
    { counts: { total: 120, applied: 117, conflict: 3 }, tone: 'error', detail: '117 successful · 3 conflicts · 0 failed' },
    { counts: { total: 5, applied: 4, failed: 1 }, tone: 'error', detail: '4 successful · 0 conflicts · 1 failed' },
    { counts: { total: 5, conflict: 2, failed: 3 }, tone: 'error', detail: '0 successful · 2 conflicts · 3 failed' },
  ])('apply $detail', ({ counts: c, tone, detail }) => {
    expect(applyToast(run(7, c))).toEqual({ tone, title: 'Run #7 finished', detail })
  })

  const operations: { mode: RunOperation; counts: Partial<RunCounts>; tone: string; detail: string }[] = [
    { mode: 'rollback', counts: { total: 14, rolledBack: 14 }, tone: 'success', detail: '14 / 14 restored · 0 conflicts · 0 failed' },
    // The apply's own conflicts do not make the rollback a failure.
    { mode: 'rollback', counts: { total: 14, rolledBack: 12, conflict: 2 }, tone: 'success', detail: '12 / 14 restored · 0 conflicts · 0 failed' },
    { mode: 'rollback', counts: { total: 14, rolledBack: 13, rollbackConflict: 1 }, tone: 'error', detail: '13 / 14 restored · 1 conflicts · 0 failed' },
    { mode: 'rollback', counts: { total: 14, rolledBack: 13, rollbackFailed: 1 }, tone: 'error', detail: '13 / 14 restored · 0 conflicts · 1 failed' },
    { mode: 'redo', counts: { total: 14, applied: 13, rollbackConflict: 1 }, tone: 'success', detail: '13 / 14 applied · 0 conflicts · 0 failed' },
    { mode: 'redo', counts: { total: 14, applied: 12, conflict: 2 }, tone: 'error', detail: '12 / 14 applied · 2 conflicts · 0 failed' },
  ]
  const titles: Record<RunOperation, string> = { rollback: 'Rollback run #3', redo: 'Redo run #3' }
  test.each(operations)('$mode $detail', ({ mode, counts: c, tone, detail }) => {
    expect(operationToast(mode, run(3, c))).toEqual({ tone, title: titles[mode], detail })
  })
})

describe('runIdFromPath', () => {
  test.each<[string, number | null]>([
    ['1', 1],
    ['999', 999],
    ['007', 7],
    ['9007199254740991', 9007199254740991],
    // No run id: the page says "not found" itself and sends nothing.
    ['', null],
    ['nonexistent', null],
    ['1.5', null],
    ['1e3', null],
    ['-1', null],
    [' 1', null],
    ['0x10', null],
    ['9007199254740992', null],
    ['99999999999999999999', null],
  ])('%j → %j', (text, id) => expect(runIdFromPath(text)).toBe(id))
})

describe('run changes', () => {
  function change(id: number, state: RunChange['state'], displayName: string, oldValue: string, newValue: string): RunChange {
    return {
      id,
      runId: 1,
      userDn: `CN=${displayName} (${id}),OU=IT,DC=muster,DC=test`,
      displayName,
      ou: 'IT',
      attribute: 'company',
      oldValue,
      newValue,
      groupId: 'g',
      targetAdded: false,
      state,
      message: null,
      updatedAt: '2026-01-01T00:00:00.000Z',
    }
  }
  const changes = [
    change(1, 'applied', 'Anna Weber', 'Muster Gmbh', 'Muster GmbH'),
    change(2, 'conflict', 'Jonas Becker', 'MUSTER GMBH', 'Muster GmbH'),
    change(3, 'rollbackConflict', 'Lea Wagner', 'Muster', 'Muster GmbH'),
  ]

  test.each([
    { state: '' as const, search: '', ids: [1, 2, 3] },
    { state: 'conflict' as const, search: '', ids: [2] },
    { state: 'rollbackConflict' as const, search: '', ids: [3] },
    { state: '' as const, search: '  muster gmbh ', ids: [1, 2, 3] },
    { state: '' as const, search: 'GMBH', ids: [1, 2, 3] },
    { state: '' as const, search: '(3),ou=it', ids: [3] },
    { state: '' as const, search: 'jonas', ids: [2] },
    { state: 'applied' as const, search: 'jonas', ids: [] },
  ])('state "$state", search "$search"', ({ state, search, ids }) => {
    expect(filterRunChanges(changes, state, search).map((c) => c.id)).toEqual(ids)
  })

  test('"Show conflicts" picks the apply conflicts, else those of the rollback', () => {
    expect(conflictFilterState(counts({ conflict: 2 }))).toBe('conflict')
    expect(conflictFilterState(counts({ conflict: 2, rollbackConflict: 1 }))).toBe('conflict')
    expect(conflictFilterState(counts({ rollbackConflict: 1 }))).toBe('rollbackConflict')
  })

  test('the progress bar fills done / total, and nothing while the total is 0', () => {
    expect([0, 1, 4].map((done) => progressPercent({ runId: 1, action: 'apply', done, total: 4 }))).toEqual([0, 25, 100])
    expect(progressPercent({ runId: 1, action: 'rollback', done: 0, total: 0 })).toBe(0)
  })
})

function preview(totalChanges: number): Preview {
  return {
    planId: 'q',
    snapshot: {
      id: 1,
      projectId: 'p',
      provider: 'demo',
      domain: 'MUSTER.TEST',
      server: 'in-memory',
      baseDn: 'DC=muster,DC=test',
      takenAt: '2026-01-01T00:00:00.000Z',
      userCount: 1200,
      outdated: false,
    },
    changes: [],
    summary: {
      totalChanges,
      usersAffected: totalChanges,
      changesPerAttribute: { company: totalChanges - 1, l: 1 },
      requiresTypedConfirmation: totalChanges > 50,
    },
    ungroupedValues: 3,
    fingerprint: 'f',
    confirmationWord: 'APPLY',
  }
}

describe('ApplyDialog', () => {
  const props = (total: number, extra: Record<string, unknown> = {}) => ({
    open: true,
    preview: preview(total),
    domain: 'MUSTER.TEST',
    executedBy: 'demo.admin',
    progress: null,
    running: false,
    connected: true,
    ...extra,
  })
  const applyButton = () =>
    [...document.querySelectorAll<HTMLButtonElement>('[role="dialog"] button')].find((b) => b.textContent?.startsWith('Apply'))!

  async function type(text: string) {
    const field = document.getElementById('apply-confirm') as HTMLInputElement
    field.value = text
    field.dispatchEvent(new Event('input'))
    await flushPromises()
    return field
  }

  test('50 changes need no typed word: confirming sends null at once', async () => {
    const wrapper = mount(ApplyDialog, { props: props(50), attachTo: document.body })
    await flushPromises()
    expect(document.getElementById('apply-confirm')).toBeNull()
    expect(applyButton().textContent).toBe('Apply 50 changes')
    expect(applyButton().disabled).toBe(false)
    applyButton().click()
    expect(wrapper.emitted('confirm')).toEqual([[null]])
    wrapper.unmount()
  })

  test('51 changes wait for the exact word; blanks around it are taken off', async () => {
    const wrapper = mount(ApplyDialog, { props: props(51), attachTo: document.body })
    await flushPromises()
    const dialog = document.querySelector('[role="dialog"]')!
    expect(dialog.textContent).toContain('Attributes')
    expect(dialog.textContent).toContain('3 values of these attributes are still ungrouped and stay unchanged.')
    for (const wrong of ['', 'apply', 'APPL', 'A PPLY']) {
      await type(wrong)
      expect(applyButton().disabled, wrong).toBe(true)
      applyButton().click()
    }
    expect(wrapper.emitted('confirm')).toBeUndefined()
    const field = await type('  APPLY ')
    expect(applyButton().disabled).toBe(false)
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))
    applyButton().click()
    expect(wrapper.emitted('confirm')).toEqual([['APPLY'], ['APPLY']])
    wrapper.unmount()
  })

  test('while running nothing closes or confirms it, and the bar shows the progress', async () => {
    const wrapper = mount(ApplyDialog, {
      props: props(51, { running: true, progress: { runId: 4, action: 'apply', done: 13, total: 51 } }),
      attachTo: document.body,
    })
    await flushPromises()
    const dialog = document.querySelector('[role="dialog"]')!
    dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    ;(document.querySelector('button[aria-label="Close"]') as HTMLButtonElement).click()
    await flushPromises()
    expect(wrapper.emitted('update:open')).toBeUndefined()
    expect((document.getElementById('apply-confirm') as HTMLInputElement).disabled).toBe(true)
    expect(applyButton().disabled).toBe(true)
    expect(dialog.textContent).toContain('13 / 51')
    const bar = dialog.querySelector('[role="progressbar"] > div') as HTMLElement
    expect(bar.style.width).toBe(`${(13 / 51) * 100}%`)
    wrapper.unmount()
  })

  test('without a connection it says so and offers no Apply, only the way to connect; a running apply keeps its dialog', async () => {
    const cause = 'The connection to dc1.corp.example.test was lost (the server closed the connection).'
    const wrapper = mount(ApplyDialog, { props: props(51, { connected: false, lostCause: cause }), attachTo: document.body })
    await flushPromises()
    const dialog = () => document.querySelector('[role="dialog"]')!
    const squeezed = (element: Element) => element.textContent!.replace(/\s+/g, ' ').trim()
    expect(applyButton()).toBeUndefined()
    expect((document.getElementById('apply-confirm') as HTMLInputElement).disabled).toBe(true)
    const notice = dialog().querySelector('[role="alert"]')!
    // The cause is a line of its own (a paragraph, so no blank before it in the text content).
    expect(squeezed(notice)).toBe(`● AD disconnected — Apply is disabled. Connect${cause}`)
    ;[...notice.querySelectorAll('button')].find((b) => b.textContent === 'Connect')!.click()
    expect(wrapper.emitted('connect')).toHaveLength(1)
    // Ctrl+Enter confirms nothing either, not even with the word typed.
    await type('APPLY')
    const ctrlEnter = () =>
      dialog().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }))
    ctrlEnter()
    expect(wrapper.emitted('confirm')).toBeUndefined()

    await wrapper.setProps({ running: true })
    expect(dialog().querySelector('[role="alert"]')).toBeNull()
    expect(applyButton().disabled).toBe(true)
    await wrapper.setProps({ running: false, connected: true, lostCause: null })
    expect(dialog().querySelector('[role="alert"]')).toBeNull()
    expect(applyButton().disabled).toBe(false)
    ctrlEnter()
    expect(wrapper.emitted('confirm')).toEqual([['APPLY']])
    wrapper.unmount()
  })

  test('each opening empties the typed word', async () => {
    const wrapper = mount(ApplyDialog, { props: props(51), attachTo: document.body })
    await flushPromises()
    await type('APPLY')
    await wrapper.setProps({ open: false })
    await wrapper.setProps({ open: true })
    await flushPromises()
    expect((document.getElementById('apply-confirm') as HTMLInputElement).value).toBe('')
    expect(applyButton().disabled).toBe(true)
    wrapper.unmount()
  })
})

describe('RunOperationDialog', () => {
  test.each([
    {
      mode: 'rollback' as const,
      counts: { total: 16, applied: 12, rollbackConflict: 2, conflict: 2 },
      text: 'Restores the exact previous value of 14 applied changes in MUSTER.TEST.',
      button: 'Undo run',
      title: 'Undo run #9',
    },
    {
      mode: 'redo' as const,
      counts: { total: 16, rolledBack: 10, conflict: 2, failed: 1, pending: 1, rollbackConflict: 2 },
      text: 'Re-applies 14 changes that are not applied right now.',
      button: 'Redo run',
      title: 'Redo run #9',
    },
  ])('$mode announces the changes it takes up', async ({ mode, counts: c, text, button, title }) => {
    const wrapper = mount(RunOperationDialog, {
      props: { mode, run: run(9, c), running: false, progress: null, connected: true },
      attachTo: document.body,
    })
    await flushPromises()
    const dialog = document.querySelector('[role="dialog"]')!
    expect(dialog.textContent?.replace(/\s+/g, ' ')).toContain(text)
    expect(dialog.querySelector('h2')?.textContent).toBe(title)
    const primary = [...dialog.querySelectorAll('button')].find((b) => b.textContent === button)!
    primary.click()
    expect(wrapper.emitted('confirm')).toHaveLength(1)
    await wrapper.setProps({ running: true })
    primary.click()
    dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    await flushPromises()
    expect(wrapper.emitted('confirm')).toHaveLength(1)
    expect(wrapper.emitted('close')).toBeUndefined()
    wrapper.unmount()
  })
})

describe('RunOperationDialog without a connection', () => {
  test.each([
    { mode: 'rollback' as const, action: 'Undo run' },
    { mode: 'redo' as const, action: 'Redo run' },
  ])('$mode says so and offers no $action, only the way to connect; a running one keeps its dialog', async ({ mode, action }) => {
    const cause = 'The connection to dc1.corp.example.test was lost (the server closed the connection).'
    const wrapper = mount(RunOperationDialog, {
      props: { mode, run: run(9, { total: 4, applied: 2, rolledBack: 2 }), running: false, progress: null, connected: false, lostCause: cause },
      attachTo: document.body,
    })
    await flushPromises()
    const dialog = () => document.querySelector('[role="dialog"]')!
    const primary = () => [...dialog().querySelectorAll('button')].find((b) => b.textContent === action)
    const ctrlEnter = () =>
      dialog().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }))
    expect(primary()).toBeUndefined()
    const notice = dialog().querySelector('[role="alert"]')!
    expect(notice.textContent!.replace(/\s+/g, ' ').trim()).toBe(`● AD disconnected — ${action} is disabled. Connect${cause}`)
    ;[...notice.querySelectorAll('button')].find((b) => b.textContent === 'Connect')!.click()
    expect(wrapper.emitted('connect')).toHaveLength(1)
    ctrlEnter()
    expect(wrapper.emitted('confirm')).toBeUndefined()

    await wrapper.setProps({ running: true })
    expect(dialog().querySelector('[role="alert"]')).toBeNull()
    expect(primary()!.disabled).toBe(true)
    await wrapper.setProps({ running: false, connected: true, lostCause: null })
    expect(dialog().querySelector('[role="alert"]')).toBeNull()
    ctrlEnter()
    expect(wrapper.emitted('confirm')).toHaveLength(1)
    wrapper.unmount()
  })
})

describe('cutOffExecution', () => {
  const finished = (finishedAt: string | null): Run => ({ ...run(3, { total: 2, applied: 1, rolledBack: 1 }), finishedAt })
  const entry = (id: number, action: RunAction, timestamp: string): AuditEntry => ({
    id,
    runId: 3,
    changeId: id,
    timestamp,
    action,
    executedBy: 'demo.admin',
    userDn: `CN=U${id}`,
    displayName: `U${id}`,
    attribute: 'l',
    beforeValue: 'a',
    afterValue: 'b',
    groupId: 'g',
    result: 'success',
    message: null,
  })
  const apply = [entry(1, 'apply', '2026-01-01T10:00:00.100Z'), entry(2, 'apply', '2026-01-01T10:00:00.200Z')]
  test.each([
    { what: 'a first apply that never finished', finishedAt: null, audit: apply, cut: null },
    { what: 'a finished apply', finishedAt: '2026-01-01T10:00:00.300Z', audit: apply, cut: null },
    { what: 'an entry in the same millisecond as the finish', finishedAt: '2026-01-01T10:00:00.200Z', audit: apply, cut: null },
    { what: 'no audit entries', finishedAt: '2026-01-01T10:00:00.300Z', audit: [], cut: null },
    {
      what: 'a finished undo',
      finishedAt: '2026-01-01T11:00:00.000Z',
      audit: [entry(3, 'rollback', '2026-01-01T10:59:59.000Z'), ...apply],
      cut: null,
    },
    {
      what: 'an undo cut off after its first change',
      finishedAt: '2026-01-01T10:00:00.300Z',
      audit: [entry(3, 'rollback', '2026-01-01T11:00:00.000Z'), ...apply],
      cut: 'rollback',
    },
    {
      what: 'a redo cut off after a finished undo (newest entry last in the list)',
      finishedAt: '2026-01-01T11:00:00.500Z',
      audit: [...apply, entry(3, 'rollback', '2026-01-01T11:00:00.000Z'), entry(4, 'redo', '2026-01-01T12:00:00.000Z')],
      cut: 'redo',
    },
  ])('$what → $cut', ({ finishedAt, audit, cut }) => expect(cutOffExecution(finished(finishedAt), audit)).toBe(cut))
})

describe('madeOnEarlierDemo', () => {
  const demo: Connection = {
    provider: 'demo',
    domain: 'muster.test',
    server: 'in-memory',
    baseDn: 'DC=muster,DC=test',
    authenticatedAs: 'MUSTER\\demo.admin',
    transport: 'in-memory',
    connectedAt: '2026-01-02T09:00:00.000Z',
  }
  const made = (createdAt: string, domain = 'MUSTER.TEST'): Run => ({ ...run(5, {}), createdAt, domain })
  test.each([
    { what: 'a run made before this demo connected', run: made('2026-01-01T00:00:00.000Z'), connection: demo, earlier: true },
    { what: 'a run made since', run: made('2026-01-02T09:00:01.000Z'), connection: demo, earlier: false },
    { what: 'no connection', run: made('2026-01-01T00:00:00.000Z'), connection: null, earlier: false },
    {
      what: 'a domain of another name (the back end tells)',
      run: made('2026-01-01T00:00:00.000Z', 'CORP.EXAMPLE.TEST'),
      connection: demo,
      earlier: false,
    },
    {
      what: 'a directory that is no demo',
      run: made('2026-01-01T00:00:00.000Z'),
      connection: { ...demo, provider: 'activeDirectory' as const },
      earlier: false,
    },
  ])('$what → $earlier', ({ run: r, connection, earlier }) => expect(madeOnEarlierDemo(r, connection)).toBe(earlier))
})
