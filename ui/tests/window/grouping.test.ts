// Reading the tests' slapd and planning on the attribute grouping page, in the program that users
// start: the users dialog of a selection and of a group, the group dialog creating and editing a
// group, Undo and Redo of plan edits by the header's buttons and by the keyboard, and a removed
// group restored. Planning never writes to the directory.

import { describe, expect, test } from 'vitest'
import type { AttributeOverview } from '../../app/lib/types'
import { call, signIn, squeeze, toast, useJourneys } from './journey'
import type { Program } from './program'

// 600 generated users: 100 of each of six departments, "Sales" and "sales" among them, besides
// Alice (Sales), Bob (sales) and Reader (Audit).
const journeys = useJourneys({ users: 600 })

const ids = (p: Program) =>
  p.script<{ projectId: string; planId: string }>(
    "return { projectId: localStorage.getItem('dql.projectId'), planId: localStorage.getItem('dql.planId') }",
  )
const groupsOf = async (p: Program) =>
  (await call<AttributeOverview>(p, 'attribute_overview', { ...(await ids(p)), attribute: 'department' })).groups.map((g) => ({
    target: g.group.targetValue,
    sources: g.group.sourceValues,
    changes: g.changeCount,
  }))
const valueRow = (p: Program, value: string) => p.find('row', new RegExp(`^${value} (Ungrouped|→ .+) \\d+$`))
const groupsHeading = (p: Program, count: number) => p.find('heading', `Groups (${count})`)

/** The users dialog titled `title`: waits until it lists `count` users, and gives its rows' texts. */
async function usersListed(p: Program, title: string, count: number): Promise<string[]> {
  const dialog = await p.find('dialog', title, { partial: true })
  await expect.poll(() => p.text(dialog)).toContain(`${count} users in the current snapshot`)
  const rows = () => p.script<string[]>(
    `return [...arguments[0].querySelectorAll('[role="row"]:has([role="cell"])')].map((row) => row.innerText)`,
    dialog,
  )
  await expect.poll(async () => (await rows()).length).toBe(count)
  return (await rows()).map(squeeze)
}

describe('planning on the grouping page', () => {
  test('read, select three values, their users, a group made, undone, redone, edited, its users, removed and restored; the directory unchanged', async () => {
    const servers = journeys.servers()
    const before = servers.valuesOf('department')
    const p = await journeys.start({ trustedCa: servers.value('CA_FILE') })
    await signIn(p, servers, 'LDAPS (636)')

    await p.click('button', 'Read directory')
    await expect.poll(() => toast(p, 'Directory read')).toEqual({ role: 'status', detail: '603 users loaded. Nothing was changed.' })
    await p.follow(/^Department \d/, '/attributes/department', 'Department')

    // Sales, then sales and Marketing with Ctrl: three values selected, their 302 users listed.
    await p.clickOn(await valueRow(p, 'Sales'))
    await p.clickWith('Control', await valueRow(p, 'sales'))
    await p.clickWith('Control', await valueRow(p, 'Marketing'))
    await expect.poll(async () => p.text(await p.css('[data-testid="selection-count"]'))).toBe('3 selected')
    await p.click('button', 'show users')
    const selected = await usersListed(p, 'Users with 3 selected value(s)', 302)
    expect(selected).toContain('Alice Example (alice) Sales cn=Users,dc=corp,dc=example,dc=test')
    expect(selected).toContain('Bob Example (bob) sales cn=Users,dc=corp,dc=example,dc=test')
    await p.press('Escape')
    await waitGone(p, 'Users with 3 selected value(s)')

    // Ctrl+G: the dialog proposes the first of the two largest values and counts who would change.
    await p.press('Control+g')
    const create = await p.find('dialog', 'Create normalization group', { partial: true })
    expect(await p.fieldValue('#group-target')).toBe('Sales')
    await expect.poll(() => p.text(create)).toContain('3 / 3 selected')
    await expect.poll(async () => p.text(await p.css('[data-testid="group-summary"]'))).toBe('201 users would change to „Sales"')
    await p.click('button', 'Create group', { within: create })
    await groupsHeading(p, 1)
    expect(await groupsOf(p)).toEqual([{ target: 'Sales', sources: ['Sales', 'sales', 'Marketing'], changes: 201 }])
    await expect.poll(async () => p.text(await p.css('li[data-group-id]'))).toContain('3 values · 302 users · 201 to change')
    await expect.poll(async () => p.text(await p.css('#plan-select option:checked'))).toBe('Normalization plan (1 groups)')

    // The header's Undo takes the group away; Ctrl+Shift+Z brings it back.
    await p.click('button', 'Undo')
    await groupsHeading(p, 0)
    expect(await groupsOf(p)).toEqual([])
    await p.press('Control+Shift+z')
    await groupsHeading(p, 1)
    expect(await groupsOf(p)).toHaveLength(1)

    // Edited: Marketing unticked, so only "sales" changes.
    await p.click('button', 'Edit group')
    const edit = await p.find('dialog', 'Edit normalization group', { partial: true })
    await p.click('checkbox', 'Marketing', { within: edit })
    await expect.poll(() => p.text(edit)).toContain('2 / 3 selected')
    await expect.poll(async () => p.text(await p.css('[data-testid="group-summary"]'))).toBe('101 users would change to „Sales"')
    await p.click('button', 'Save group', { within: edit })
    await expect.poll(() => groupsOf(p)).toEqual([{ target: 'Sales', sources: ['Sales', 'sales'], changes: 101 }])

    // The group's users: every holder of its two values.
    await p.click('button', 'Show affected users')
    const inGroup = await usersListed(p, 'Users in group „Sales"', 202)
    expect(inGroup.filter((row) => row.endsWith(' sales cn=Users,dc=corp,dc=example,dc=test'))).toHaveLength(101)
    await p.press('Escape')
    await waitGone(p, 'Users in group „Sales"')

    // Removed at once; the toast says that Ctrl+Z restores it, and it does.
    await p.click('button', 'Delete group (Delete)')
    await expect.poll(() => toast(p, 'Group „Sales" removed')).toEqual({ role: 'status', detail: 'Ctrl+Z restores it.' })
    await groupsHeading(p, 0)
    await p.press('Control+z')
    await groupsHeading(p, 1)
    expect(await groupsOf(p)).toEqual([{ target: 'Sales', sources: ['Sales', 'sales'], changes: 101 }])

    // None of it reached the directory.
    expect(servers.valuesOf('department')).toEqual(before)
  })
})

async function waitGone(p: Program, dialogTitle: string): Promise<void> {
  await expect.poll(() => p.shows('dialog', dialogTitle, { partial: true })).toBe(false)
}
