// Applying a plan to the tests' slapd in the program that users start, and what follows it: the
// review page, the apply dialog with its typed APPLY and its progress, the run page with its
// changes and audit log, the run undone and redone, the history and the dashboard. slapd itself
// is read after each step.

import { describe, expect, test } from 'vitest'
import {
  call,
  confirmApply,
  groupDepartments,
  panel,
  signIn,
  slapdSpelling,
  squeeze,
  stats,
  toast,
  useJourneys,
  watchProgressBar,
} from './journey'
import type { Program } from './program'

// 300 generated users: 50 of each of six departments; with Alice (Sales) and Bob (sales), 51 users
// spelled "sales", one more than an apply takes without the typed confirmation.
const journeys = useJourneys({ users: 300 })
const CHANGES = 51

/** The department of every user that has one, as slapd holds it now. */
const departments = () => new Map([...journeys.servers().valuesOf('department')].map(([dn, values]) => [dn, values.join('|')]))
const spelled = (held: Map<string, string>, value: string) => [...held].filter(([, v]) => v === value).map(([dn]) => dn).sort()

/** Waits until the progress bar of the dialog has been drawn through to `total` of `total`, done only growing. */
async function drawnThrough(states: () => Promise<string[]>, total: number): Promise<void> {
  await expect.poll(async () => (await states()).at(-1)).toBe(`${total}/${total} 100%`)
  const done = (await states()).map((state) => Number(state.split('/')[0]))
  expect(done).toEqual([...done].sort((x, y) => x - y))
}

const headerText = async (p: Program) => p.text(await p.css('main header'))

describe('applying a plan', () => {
  test('review, APPLY, progress and the run page; undone and redone; history, audit and dashboard; slapd after each', async () => {
    const servers = journeys.servers()
    const before = departments()
    const lower = spelled(before, 'sales')
    expect(lower).toHaveLength(CHANGES)
    const p = await journeys.start({ trustedCa: servers.value('CA_FILE') })
    await signIn(p, servers, 'StartTLS (389)')
    await p.click('button', 'Read directory')
    await p.find('button', 'Read again', { ms: 60_000 })
    await groupDepartments(p, ['Sales', 'sales'])

    // The review page and the dialog: more than 50 changes want the typed word, in capitals.
    await p.follow('Review & apply', '/preview', 'Normalization preview')
    await expect.poll(() => stats(p)).toMatchObject({ Changes: String(CHANGES), 'Users affected': String(CHANGES), Attributes: '1' })
    await p.click('button', `Apply ${CHANGES} changes`)
    const dialog = await p.find('dialog', 'Apply changes to Active Directory')
    const bound = `dn:${slapdSpelling(servers.value('USER_DN'))}`
    expect(await p.text(dialog)).toContain(`You are about to modify CORP.EXAMPLE.TEST as ${bound}.`)
    const confirm = await p.find('button', `Apply ${CHANGES} changes`, { within: dialog })
    expect(await confirm.isEnabled()).toBe(false)
    await p.type('#apply-confirm', 'apply')
    expect(await confirm.isEnabled()).toBe(false)
    await p.press('Escape')
    await expect.poll(() => p.shows('dialog', 'Apply changes to Active Directory')).toBe(false)
    expect(departments()).toEqual(before)

    const applying = await confirmApply(p, CHANGES)
    const bar = await watchProgressBar(p)
    await p.click('button', `Apply ${CHANGES} changes`, { within: applying })
    await p.at('/history/1', 'Run #1')
    await expect.poll(() => toast(p, 'Run #1 finished')).toEqual({ role: 'status', detail: `${CHANGES} successful · 0 conflicts · 0 failed` })
    await drawnThrough(bar, CHANGES)
    await expect.poll(() => stats(p)).toEqual({ Changes: String(CHANGES), Applied: String(CHANGES), 'Rolled back': '0', Conflicts: '0', Failed: '0' })
    const applied = departments()
    expect(spelled(applied, 'sales')).toEqual([])
    expect(spelled(applied, 'Sales')).toEqual([...spelled(before, 'Sales'), ...lower].sort())

    // The changes tab finds Bob's change by his DN in other case; the audit log has an entry per change.
    await p.find('tab', `Audit log (${CHANGES})`)
    await p.type('[aria-label="Search user or value"]', servers.value('OTHER_USER_DN').toUpperCase())
    const changeRows = () => p.script<string[]>(
      `return [...document.querySelectorAll('main [role="rowgroup"] [role="row"]')].map((row) =>
         [...row.querySelectorAll('[role="cell"]')].map((cell) => cell.innerText.trim()).join('|'))`,
    )
    await expect.poll(changeRows).toEqual(['Bob Example|department|sales||Sales|Applied|'])
    await p.click('tab', `Audit log (${CHANGES})`)
    const auditRows = () => p.script<string[]>(
      `return [...document.querySelectorAll('main [role="tabpanel"] tbody tr')].map((row) =>
         [...row.querySelectorAll('td')].slice(1).map((cell) => cell.innerText.replace(/\\s+/g, ' ').trim()).join('|'))`,
    )
    await expect.poll(async () => (await auditRows()).length).toBe(CHANGES)
    expect(await auditRows()).toContain(`Apply|${slapdSpelling(servers.value('OTHER_USER_DN'))}|department|sales → Sales|${bound}|success`)

    // Undone: slapd holds every old spelling again.
    await p.click('button', 'Undo run')
    const undo = await p.find('dialog', 'Undo run #1')
    expect(squeeze(await p.text(undo))).toContain(`Restores the exact previous value of ${CHANGES} applied changes in CORP.EXAMPLE.TEST.`)
    const undoBar = await watchProgressBar(p)
    await p.click('button', 'Undo run', { within: undo })
    await expect.poll(() => toast(p, 'Rollback run #1')).toEqual({ role: 'status', detail: `${CHANGES} / ${CHANGES} restored · 0 conflicts · 0 failed` })
    await drawnThrough(undoBar, CHANGES)
    await p.find('tab', `Audit log (${2 * CHANGES})`)
    await expect.poll(() => headerText(p)).toContain('Rolled back')
    await expect.poll(() => stats(p)).toMatchObject({ Applied: '0', 'Rolled back': String(CHANGES) })
    expect(departments()).toEqual(before)

    // Redone, confirmed with Ctrl+Enter.
    await p.click('button', 'Redo run')
    const redo = await p.find('dialog', 'Redo run #1')
    expect(squeeze(await p.text(redo))).toContain(`Re-applies ${CHANGES} changes that are not applied right now.`)
    await p.press('Control+Enter')
    await expect.poll(() => toast(p, 'Redo run #1')).toEqual({ role: 'status', detail: `${CHANGES} / ${CHANGES} applied · 0 conflicts · 0 failed` })
    await p.find('tab', `Audit log (${3 * CHANGES})`)
    await expect.poll(() => stats(p)).toMatchObject({ Applied: String(CHANGES), 'Rolled back': '0' })
    expect(departments()).toEqual(applied)

    // The history lists the run; the dashboard's last run opens it; each run was followed by a read.
    await p.follow('History & audit', '/history', 'History & audit')
    const historyRow = await p.find('row', /^#1 /)
    expect(squeeze(await p.text(historyRow)).replace(/^#1 .+? Normalization plan/, '#1 Normalization plan')).toBe(
      `#1 Normalization plan ${bound} @ CORP.EXAMPLE.TEST ${CHANGES} ${CHANGES} 0 / 0 Applied`,
    )
    await p.follow('Dashboard', '/', 'Dashboard')
    const lastRun = await panel(p, 'Last run')
    await expect.poll(() => p.text(lastRun)).toContain('Run #1 · Normalization plan')
    // The first read, then one after the apply, the undo and the redo.
    const projectId = await p.script<string>("return localStorage.getItem('dql.projectId')")
    await expect.poll(async () => (await call<{ id: number }>(p, 'latest_snapshot', { projectId })).id).toBe(4)
    await p.click('button', 'Open run', { within: lastRun })
    await p.at('/history/1', 'Run #1')
  })
})
