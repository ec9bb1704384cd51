// The attribute grouping page in a real browser, served and answered by the real back end: the
// demo directory for the everyday journeys, data folders made for the test for an attribute with
// 20,000 values and for values that look like markup.

import { rmSync } from 'node:fs'
import type { Locator, Page } from 'playwright-core'
import { afterAll, describe, expect, test } from 'vitest'
import type { AttributeOverview, NormGroup } from '../../app/lib/types'
import { makeDataFolder, type DataFolder, type FixtureUser } from './data-folder'
import { ORIGIN, type App } from './harness'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()
const folders: string[] = []

afterAll(() => {
  for (const folder of folders) rmSync(folder, { recursive: true, force: true })
})

type Host = { invoke(command: string, args: object): Promise<unknown> }

function invoke<T>(a: App, command: string, args: object): Promise<T> {
  return a.page.evaluate(
    ([c, x]) => (window as unknown as { __VEXA_HOST__: Host }).__VEXA_HOST__.invoke(c, x),
    [command, args] as const,
  ) as Promise<T>
}

interface Opened {
  a: App
  page: Page
  projectId: string
  planId: string
}

/** The demo directory connected, on the dashboard, with its project and first plan selected. */
async function connectDemo(): Promise<App> {
  const a = await open()
  const { page } = a
  await page.goto(`${ORIGIN}/`)
  await page.getByRole('button', { name: 'Try with demo directory' }).click()
  await page.getByRole('button', { name: 'Continue', exact: true }).click()
  await page.waitForURL(`${ORIGIN}/`)
  await page.waitForFunction(() => !!window.localStorage.getItem('dql.projectId') && !!window.localStorage.getItem('dql.planId'))
  return a
}

/** The selected project and plan, as the page keeps them. */
const selectedIds = (page: Page) =>
  page.evaluate(() => [window.localStorage.getItem('dql.projectId')!, window.localStorage.getItem('dql.planId')!])

/** The demo directory connected and read, then the page of `attribute` opened. */
async function openDemo(attribute = 'department'): Promise<Opened> {
  const a = await connectDemo()
  const { page } = a
  const [projectId, planId] = await selectedIds(page)
  await invoke(a, 'read_directory', { projectId })
  await page.goto(`${ORIGIN}/attributes/${attribute}`)
  await page.getByRole('heading', { level: 1 }).waitFor()
  return { a, page, projectId, planId }
}

/** A data folder made for the test, offline (no directory), on the page of `attribute`. */
async function openFixture(folder: DataFolder, label: string): Promise<Opened> {
  const a = await open({ dataHome: folder.dataHome })
  const { page } = a
  await page.goto(`${ORIGIN}/connect`)
  await page.getByRole('button', { name: 'Continue offline (local plans only)' }).click()
  await page.waitForURL(`${ORIGIN}/`)
  await page.locator('aside').getByRole('link', { name: label }).click()
  await page.getByRole('heading', { level: 1, name: label }).waitFor()
  return { a, page, projectId: folder.projectId, planId: folder.planId }
}

const overviewOf = (o: Opened, attribute = 'department') =>
  invoke<AttributeOverview>(o.a, 'attribute_overview', { projectId: o.projectId, planId: o.planId, attribute })

const text = async (locator: Locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim()

// The page's parts.
const tableRows = (page: Page) => page.locator('[role="rowgroup"] [role="row"]')
// By the value's exact text (its tooltip); none of the tests' values needs more than JSON's escapes.
const row = (page: Page, value: string) =>
  tableRows(page).filter({ has: page.locator(`.value-text[title=${JSON.stringify(value)}]`) })
const searchField = (page: Page) => page.getByPlaceholder('Search values…  (Ctrl+F)')
const groupsPanel = (page: Page) => page.locator('section', { has: page.getByRole('heading', { name: /^Groups \(\d+\)$/ }) })
const groupRow = (page: Page, target: string) =>
  groupsPanel(page)
    .locator('li[data-group-id]')
    .filter({ has: page.locator('.value-text', { hasText: target }) })
const progress = (page: Page) => page.getByText(/ values grouped/)
const toast = (page: Page, title: string) => page.locator('[role="alert"], [role="status"]').filter({ hasText: title })
const selectionBar = (page: Page) => page.getByTestId('selection-count')
const noSelection = (page: Page) => page.getByText('Select values to group them. Click · Ctrl+click · Shift+click · Ctrl+A')

async function expectSelected(page: Page, count: number) {
  if (count === 0) await noSelection(page).waitFor()
  else await selectionBar(page).filter({ hasText: new RegExp(`^${count} selected$`) }).waitFor()
}

/** Whether each of `values` is drawn as a selected row. */
const rowsSelected = (page: Page, values: readonly string[]) =>
  Promise.all(values.map(async (value) => (await row(page, value).getAttribute('aria-selected')) === 'true'))

async function createGroupThroughBackEnd(o: Opened, sourceValues: string[], targetValue: string): Promise<NormGroup> {
  return invoke<NormGroup>(o.a, 'create_group', { planId: o.planId, draft: { attribute: 'department', sourceValues, targetValue } })
}

describe('demo directory', () => {
  test('search, Ctrl+click two values, Ctrl+G and save: the group, its counts and the progress follow', async () => {
    const o = await openDemo()
    const { page } = o
    const before = await overviewOf(o)
    const users = (value: string) => before.values.find((entry) => entry.value === value)!.userCount
    const fmt = (n: number) => n.toLocaleString('en-US')

    await expect.poll(() => text(page.getByTestId('attribute-counts'))).toBe(
      `${fmt(before.uniqueValues)} unique values · ${fmt(before.usersWithValue)} of ${fmt(before.totalUsers)} users have a value`,
    )
    await expect.poll(() => text(progress(page))).toBe(`0 / ${fmt(before.uniqueValues)} values grouped`)
    await expect.poll(() => page.getByRole('button', { name: 'New group' }).isDisabled()).toBe(true)

    // The search keeps the values that contain the text in any case, in the overview's order.
    await searchField(page).fill('Vert')
    const matching = before.values.map((entry) => entry.value).filter((value) => value.toLowerCase().includes('vert'))
    expect(matching).toContain('Vertieb')
    await page.waitForFunction((n) => document.querySelectorAll('[role="rowgroup"] [role="row"]').length === n, matching.length)
    await expect.poll(() => tableRows(page).locator('.value-text').evaluateAll((spans) => spans.map((s) => s.getAttribute('title')))).toEqual(
      matching,
    )

    await row(page, 'Vertieb').click({ modifiers: ['Control'] })
    // The selection outlives the search that showed it.
    await searchField(page).fill('Verk')
    await row(page, 'Verkauf').click({ modifiers: ['Control'] })
    await expectSelected(page, 2)
    await expect.poll(() => page.getByRole('button', { name: 'New group' }).isDisabled()).toBe(false)

    await page.keyboard.press('Control+g')
    const dialog = page.getByRole('dialog', { name: 'Create normalization group' })
    await dialog.waitFor()
    const proposed = users('Verkauf') > users('Vertieb') ? 'Verkauf' : 'Vertieb'
    const target = dialog.locator('#group-target')
    await expect.poll(() => target.inputValue()).toBe(proposed)
    await expect.poll(() => text(dialog.getByText(/ selected$/))).toBe('2 / 2 selected')
    // The field has the focus with its whole text selected: typing replaces the proposal.
    await page.waitForFunction(() => {
      const field = document.activeElement as HTMLInputElement | null
      return field?.id === 'group-target' && field.selectionStart === 0 && field.selectionEnd === field.value.length
    })
    await page.keyboard.type('Vertrieb')
    await expect.poll(() => target.inputValue()).toBe('Vertrieb')
    const changes = users('Vertieb') + users('Verkauf')
    await expect.poll(() => text(dialog.getByTestId('group-summary'))).toBe(`${changes} users would change to „Vertrieb"`)
    await dialog.getByRole('button', { name: 'Create group' }).click()
    await dialog.waitFor({ state: 'detached' })

    // The back end holds the group as drafted, in selection order.
    const after = await overviewOf(o)
    expect(after.groups.map((g) => [g.group.sourceValues, g.group.targetValue])).toEqual([[['Vertieb', 'Verkauf'], 'Vertrieb']])

    await page.getByRole('heading', { name: 'Groups (1)' }).waitFor()
    const created = groupRow(page, 'Vertrieb')
    const plural = (n: number, word: string) => `${fmt(n)} ${n === 1 ? word : `${word}s`}`
    await expect.poll(() => text(created.locator('div.value-text + div'))).toBe(
      `2 values · ${plural(after.groups[0]!.userCount, 'user')} · ${fmt(after.groups[0]!.changeCount)} to change`,
    )
    expect(after.groups[0]!.userCount).toBe(changes)
    await progress(page).filter({ hasText: `2 / ${fmt(before.uniqueValues)} values grouped` }).waitFor()
    await expectSelected(page, 0)
    await expect.poll(() => text(page.getByRole('tab', { name: /^Grouped/ }))).toBe('Grouped 2')
    await expect.poll(() => text(page.getByRole('tab', { name: /^Ungrouped/ }))).toBe(`Ungrouped ${before.uniqueValues - 2}`)

    // The grouped value's badge opens its group: active and expanded, the values listed.
    await searchField(page).fill('Verk')
    await row(page, 'Verkauf').getByRole('button', { name: '→ Vertrieb' }).click()
    await created.getByRole('button', { name: 'Collapse' }).waitFor()
    await expect.poll(() => created.getAttribute('aria-current')).toBe('true')
    await expectSelected(page, 0)
    await expect.poll(() => text(created.locator('ul'))).toBe(
      [...after.groups[0]!.values].map((v) => `${v.value} ${fmt(v.userCount)}`).join(' '),
    )
  })

  test('Ctrl+Z undoes the group, Ctrl+Shift+Z redoes it; Delete removes the active group and Ctrl+Z restores it', async () => {
    const o = await openDemo()
    const { page } = o
    await createGroupThroughBackEnd(o, ['Vertieb', 'Verkauf'], 'Vertrieb')
    await page.reload()
    await groupRow(page, 'Vertrieb').waitFor()

    // A selection that the undo and redo leave as it is.
    await row(page, 'Sales').click()
    await expectSelected(page, 1)

    await page.keyboard.press('Control+z')
    await page.getByText('No groups yet.').waitFor()
    await page.getByRole('heading', { name: 'Groups (0)' }).waitFor()
    await expect.poll(async () => (await overviewOf(o)).groups).toEqual([])
    await expectSelected(page, 1)

    await page.keyboard.press('Control+Shift+Z')
    await groupRow(page, 'Vertrieb').waitFor()
    await page.getByRole('heading', { name: 'Groups (1)' }).waitFor()
    await expectSelected(page, 1)

    // Delete does nothing without an active group; with one, it removes it at once.
    await page.keyboard.press('Delete')
    await page.getByRole('heading', { name: 'Groups (1)' }).waitFor()
    await groupRow(page, 'Vertrieb').click()
    await expect.poll(() => groupRow(page, 'Vertrieb').getAttribute('aria-current')).toBe('true')
    await page.keyboard.press('Delete')
    await toast(page, 'Group „Vertrieb" removed').filter({ hasText: 'Ctrl+Z restores it.' }).waitFor()
    await page.getByText('No groups yet.').waitFor()
    await expect.poll(async () => (await overviewOf(o)).groups).toEqual([])

    await page.keyboard.press('Control+z')
    await groupRow(page, 'Vertrieb').waitFor()
    await expect.poll(async () => (await overviewOf(o)).groups.map((g) => g.group.sourceValues)).toEqual([['Vertieb', 'Verkauf']])
  })

  test('an overlapping group: the back end refuses the save with its reason, the page refuses grouped values', async () => {
    const o = await openDemo()
    const { page } = o

    // The page still shows Verkauf ungrouped when another edit puts it into a group.
    await searchField(page).fill('Ver')
    await row(page, 'Vertieb').click()
    await row(page, 'Verkauf').click({ modifiers: ['Control'] })
    await page.keyboard.press('Control+g')
    const dialog = page.getByRole('dialog', { name: 'Create normalization group' })
    await dialog.waitFor()
    await dialog.locator('#group-target').fill('Vertrieb')
    await createGroupThroughBackEnd(o, ['Verkauf'], 'Vertrieb')

    await dialog.getByRole('button', { name: 'Create group' }).click()
    await toast(page, 'Could not save group')
      .filter({ hasText: "Validation failed: 'Verkauf' already belongs to the group 'Vertrieb'" })
      .waitFor()
    // The dialog stays open and offers the save again, for a corrected group.
    await expect.poll(() => dialog.isVisible()).toBe(true)
    await expect.poll(() => dialog.getByRole('button', { name: 'Create group' }).isEnabled()).toBe(true)
    await expect.poll(async () => (await overviewOf(o)).groups.map((g) => g.group.sourceValues)).toEqual([['Verkauf']])
    await dialog.getByRole('button', { name: 'Cancel' }).click()
    await dialog.waitFor({ state: 'detached' })
    await expectSelected(page, 2)

    // Once the page knows the group, it refuses to open the dialog for grouped values.
    await page.reload()
    await groupRow(page, 'Vertrieb').waitFor()
    await searchField(page).fill('Ver')
    await row(page, 'Vertieb').click()
    await row(page, 'Verkauf').click({ modifiers: ['Control'] })
    await page.getByRole('button', { name: 'Group selected' }).click()
    await toast(page, 'Some values are already grouped')
      .filter({ hasText: 'Remove them from their group first or add the selection to that group.' })
      .waitFor()
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0)

    // Adding the selection to the group leaves the grouped value out and keeps the group's own.
    await groupRow(page, 'Vertrieb').getByRole('button', { name: 'Add 2 selected value(s) to this group' }).click()
    const edit = page.getByRole('dialog', { name: 'Edit normalization group' })
    await edit.waitFor()
    await expect.poll(() => edit.locator('#group-target').inputValue()).toBe('Vertrieb')
    await expect.poll(() => edit.getByRole('listitem').locator('.value-text').evaluateAll((s) => s.map((e) => e.getAttribute('title')))).toEqual(
      ['Verkauf', 'Vertieb'],
    )
    await edit.getByRole('button', { name: 'Save group' }).click()
    await edit.waitFor({ state: 'detached' })
    await expect.poll(async () => (await overviewOf(o)).groups.map((g) => g.group.sourceValues)).toEqual([['Verkauf', 'Vertieb']])
    await expectSelected(page, 0)
  })

  test('plain, Ctrl and Shift clicks, the header box, Ctrl+A and Escape', async () => {
    const o = await openDemo()
    const { page } = o
    const values = (await overviewOf(o)).values.map((entry) => entry.value)
    const nth = (n: number) => values[n - 1]!
    const selectedAmong = (first: number, last: number) =>
      rowsSelected(page, values.slice(first - 1, last)).then((flags) => flags.map((f, i) => (f ? first + i : 0)).filter((n) => n > 0))

    // A Shift+click with no anchor selects the value alone.
    await row(page, nth(3)).click({ modifiers: ['Shift'] })
    await expectSelected(page, 1)
    await expect.poll(() => selectedAmong(1, 10)).toEqual([3])

    // Plain click on the fifth, Shift on the second, Shift on the eighth: two to eight.
    await row(page, nth(5)).click()
    await expectSelected(page, 1)
    await row(page, nth(2)).click({ modifiers: ['Shift'] })
    await expectSelected(page, 4)
    await expect.poll(() => selectedAmong(1, 10)).toEqual([2, 3, 4, 5])
    await row(page, nth(8)).click({ modifiers: ['Shift'] })
    await expectSelected(page, 7)
    await expect.poll(() => selectedAmong(1, 10)).toEqual([2, 3, 4, 5, 6, 7, 8])
    // Escape empties the selection and leaves the anchor on the fifth.
    await page.keyboard.press('Escape')
    await expectSelected(page, 0)
    await row(page, nth(3)).click({ modifiers: ['Shift'] })
    await expectSelected(page, 3)
    await expect.poll(() => selectedAmong(1, 10)).toEqual([3, 4, 5])
    await row(page, nth(8)).click({ modifiers: ['Shift'] })
    await expect.poll(() => selectedAmong(1, 10)).toEqual([3, 4, 5, 6, 7, 8])
    await row(page, nth(2)).click({ modifiers: ['Shift'] })

    // Ctrl toggles; a plain click starts afresh.
    await row(page, nth(4)).click({ modifiers: ['Control'] })
    await expectSelected(page, 6)
    await expect.poll(() => selectedAmong(1, 10)).toEqual([2, 3, 5, 6, 7, 8])
    await row(page, nth(1)).click()
    await expectSelected(page, 1)

    // The anchor hidden by the search: Shift selects only the clicked value.
    await searchField(page).fill('Vert')
    await row(page, 'Vertieb').click({ modifiers: ['Shift'] })
    await expectSelected(page, 1)
    await expect.poll(() => rowsSelected(page, ['Vertieb'])).toEqual([true])

    // Ctrl+A in the search field is the field's own; outside it selects the visible values.
    await searchField(page).click()
    await page.keyboard.press('Control+a')
    await expect.poll(() => searchField(page).evaluate((f: HTMLInputElement) => [f.selectionStart, f.selectionEnd])).toEqual([0, 4])
    await expectSelected(page, 1)
    await page.getByRole('heading', { level: 1 }).click()
    await page.keyboard.press('Control+a')
    const visible = values.filter((v) => v.toLowerCase().includes('vert'))
    await expectSelected(page, visible.length)
    const header = page.getByRole('checkbox', { name: 'Select all', exact: true })
    await expect.poll(() => header.evaluate((b: HTMLInputElement) => [b.checked, b.indeterminate])).toEqual([true, false])

    // All values shown again: the header box is indeterminate; ticking it selects them all,
    // unticking it empties the selection.
    await searchField(page).fill('')
    await page.waitForFunction(() => (document.querySelector('[aria-label="Select all"]') as HTMLInputElement).indeterminate)
    await expect.poll(() => header.isChecked()).toBe(false)
    await header.click()
    await expectSelected(page, values.length)
    await header.click()
    await expectSelected(page, 0)

    // A row's box toggles its value and keeps the focus, where Ctrl+A and Delete do nothing.
    const box = page.getByRole('checkbox', { name: `Select ${nth(2)}`, exact: true })
    await box.click()
    await expectSelected(page, 1)
    await expect.poll(() => box.evaluate((b) => b === document.activeElement)).toBe(true)
    await page.keyboard.press('Control+a')
    await expectSelected(page, 1)
    await row(page, nth(6)).click({ modifiers: ['Shift'] })
    await expectSelected(page, 5)

    // Ctrl+A outside any field, then Escape.
    await page.getByRole('heading', { level: 1 }).click()
    await page.keyboard.press('Control+a')
    await expectSelected(page, values.length)
    await page.keyboard.press('Escape')
    await expectSelected(page, 0)

    // Ctrl+F goes to the search field.
    await page.keyboard.press('Control+f')
    await expect.poll(() => searchField(page).evaluate((f) => f === document.activeElement)).toBe(true)

    // Sorted by value, a Shift range follows the order shown.
    await page.getByRole('columnheader', { name: 'Value', exact: true }).click()
    const sorted = [...values].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0))
    await page.waitForFunction(
      (first) => document.querySelector('[role="rowgroup"] [role="row"] .value-text')?.getAttribute('title') === first,
      sorted[0],
    )
    await row(page, sorted[0]!).click()
    await row(page, sorted[2]!).click({ modifiers: ['Shift'] })
    await expectSelected(page, 3)
    await expect.poll(() => rowsSelected(page, sorted.slice(0, 4))).toEqual([true, true, true, false])
    await page.keyboard.press('Escape')
    await expectSelected(page, 0)

    // Without a selection the button is disabled and Ctrl+G explains what to do.
    await expect.poll(() => page.getByRole('button', { name: 'New group' }).isDisabled()).toBe(true)
    await page.keyboard.press('Control+g')
    await toast(page, 'Select values first').filter({ hasText: 'Click, Ctrl+click or Shift+click values in the table.' }).waitFor()
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0)
  })

  test('nothing to show: no snapshot yet, then an attribute that is not supported', async () => {
    const a = await connectDemo()
    const { page } = a
    await page.goto(`${ORIGIN}/attributes/department`)
    await page.getByText('No directory snapshot yet.').waitFor()
    await page.getByRole('button', { name: 'Go to dashboard to read the directory' }).click()
    await page.waitForURL(`${ORIGIN}/`)

    const [projectId, planId] = await selectedIds(page)
    await invoke(a, 'read_directory', { projectId })
    const refusal = await a.page.evaluate(
      (args) =>
        (window as unknown as { __VEXA_HOST__: Host }).__VEXA_HOST__
          .invoke('attribute_overview', args)
          .then(() => 'accepted', (e: { message: string }) => e.message),
      { projectId, planId, attribute: 'nickname' },
    )
    expect(refusal).toContain('nickname')
    await page.goto(`${ORIGIN}/attributes/nickname`)
    await toast(page, 'Could not load values').filter({ hasText: refusal }).waitFor()
    await expect.poll(() => page.getByRole('heading', { level: 1 }).count()).toBe(0)
    await expect.poll(() => page.getByText('No directory snapshot yet.').count()).toBe(0)
    // The shortcuts act on the empty body all the same.
    await page.keyboard.press('Control+g')
    await toast(page, 'Select values first').waitFor()
  })
})

describe('data folders made for the test', () => {
  const pad = (n: number) => String(n).padStart(5, '0')

  test('20,000 values: only the rows in view are drawn, and a Shift range of 10,000 becomes one group', async () => {
    const users: FixtureUser[] = Array.from({ length: 20_000 }, (_, i) => ({
      dn: `CN=User ${pad(i + 1)},OU=Users,DC=large,DC=test`,
      displayName: `User ${pad(i + 1)}`,
      accountName: `user${i + 1}`,
      attributes: { department: [`Value ${pad(i + 1)}`] },
    }))
    const folder = await makeDataFolder('large.test', users)
    folders.push(folder.dataHome)
    const o = await openFixture(folder, 'Department')
    const { page } = o

    await expect.poll(() => text(page.getByTestId('attribute-counts'))).toBe('20,000 unique values · 20,000 of 20,000 users have a value')
    await row(page, 'Value 00001').waitFor()
    const drawn = () => tableRows(page).count()
    const firstDrawn = () => tableRows(page).first().locator('.value-text').getAttribute('title')
    await expect.poll(drawn).toBeGreaterThan(0)
    await expect.poll(drawn).toBeLessThan(100)

    // Scrolling replaces the drawn rows instead of adding to them.
    const scrollTo = (index: number) =>
      page.locator('[role="rowgroup"]').evaluate((el, top) => {
        el.scrollTop = top
      }, index * 34)
    await scrollTo(12_000)
    await row(page, 'Value 12001').waitFor()
    await expect.poll(() => row(page, 'Value 00001').count()).toBe(0)
    await expect.poll(drawn).toBeLessThan(100)
    await expect.poll(firstDrawn).not.toBe('Value 00001')

    // The first value, then Shift on the ten-thousandth.
    await scrollTo(0)
    await row(page, 'Value 00001').click()
    await scrollTo(9_990)
    await row(page, 'Value 10000').click({ modifiers: ['Shift'] })
    await expectSelected(page, 10_000)

    await page.keyboard.press('Control+g')
    const dialog = page.getByRole('dialog', { name: 'Create normalization group' })
    await dialog.waitFor()
    await expect.poll(() => text(dialog.getByText(/ selected$/))).toBe('10000 / 10000 selected')
    await expect.poll(() => dialog.getByRole('listitem').count()).toBeLessThan(100)
    // Every value has one user: the first listed is proposed.
    await expect.poll(() => dialog.locator('#group-target').inputValue()).toBe('Value 00001')
    await dialog.locator('#group-target').fill('Merged')
    await expect.poll(() => text(dialog.getByTestId('group-summary'))).toBe('10,000 users would change to „Merged"')
    // Enter in the target field confirms.
    await dialog.locator('#group-target').press('Enter')
    await dialog.waitFor({ state: 'detached' })

    await progress(page).filter({ hasText: '10,000 / 20,000 values grouped' }).waitFor()
    await expect.poll(() => text(groupRow(page, 'Merged').locator('div.value-text + div'))).toBe('10,000 values · 10,000 users · 10,000 to change')
    const stored = (await overviewOf(o)).groups.map((g) => g.group)
    expect(stored.map((g) => [g.targetValue, g.sourceValues.length, g.sourceValues[0], g.sourceValues.at(-1)])).toEqual([
      ['Merged', 10_000, 'Value 00001', 'Value 10000'],
    ])
    await expectSelected(page, 0)
  }, 180_000)

  // Values as they would come from a directory that anyone may write to.
  const markup = '<img src=x onerror=alert(1)>'
  const override = 'Invoice\u202Efdp.exe'
  // The override shown by its code point, where it would otherwise turn the text around.
  const overrideShown = 'Invoice‹U+202E›fdp.exe'
  const shown: { value: string; users: number; drawn: string; title?: string }[] = [
    { value: markup, users: 3, drawn: markup },
    { value: override, users: 2, drawn: overrideShown, title: overrideShown },
    { value: '  Lead', users: 1, drawn: '··Lead' },
    { value: 'Trail  ', users: 1, drawn: 'Trail··' },
    { value: 'Two  spaces', users: 1, drawn: 'Two ·spaces' },
    { value: '<b>bold</b> & co', users: 1, drawn: '<b>bold</b> & co' },
  ]

  test('values are shown as text: markup stays literal, direction overrides show their code points, spaces are made visible', async () => {
    const users: FixtureUser[] = shown.flatMap(({ value, users: count }, v) =>
      Array.from({ length: count }, (_, i) => ({
        dn: `CN=Person ${v}-${i}\\, Test,OU=Staff,DC=text,DC=test`,
        displayName: `Person ${v}-${i}`,
        accountName: `person${v}${i}`,
        attributes: { description: [value] },
      })),
    )
    const folder = await makeDataFolder('text.test', users)
    folders.push(folder.dataHome)
    const o = await openFixture(folder, 'Description')
    const { page } = o
    const alerts: string[] = []
    page.on('dialog', (d) => {
      alerts.push(d.message())
      void d.dismiss()
    })
    const strayElements = () => page.locator('img:not([src="/logo.png"]), b:has-text("bold")').count()

    for (const entry of shown) {
      const cell = row(page, entry.title ?? entry.value).locator('.value-text')
      await expect.poll(() => cell.evaluate((el) => [el.textContent, el.children.length])).toEqual([entry.drawn, 0])
    }
    await expect.poll(strayElements).toBe(0)

    // Grouped and shown in the dialog, the group panel and the users dialog: still text.
    await row(page, markup).click()
    await row(page, overrideShown).click({ modifiers: ['Control'] })
    await page.keyboard.press('Control+g')
    const dialog = page.getByRole('dialog', { name: 'Create normalization group' })
    await dialog.waitFor()
    await expect.poll(() => dialog.locator('#group-target').inputValue()).toBe(markup)
    await expect.poll(() => text(dialog.getByTestId('group-summary'))).toBe(`2 users would change to „${markup}"`)
    await expect.poll(() => dialog.getByText('already target').count()).toBe(1)
    // Ctrl+Enter anywhere in the dialog confirms.
    await dialog.getByRole('checkbox', { name: override, exact: true }).focus()
    await page.keyboard.press('Control+Enter')
    await dialog.waitFor({ state: 'detached' })

    const group = groupRow(page, markup)
    await group.getByRole('button', { name: 'Expand' }).click()
    await expect.poll(() => group.locator('ul .value-text').evaluateAll((s) => s.map((e) => [e.textContent, e.children.length]))).toEqual([
      [markup, 0],
      [overrideShown, 0],
    ])

    await group.getByRole('button', { name: 'Show affected users' }).click()
    const affected = page.getByRole('dialog', { name: `Users in group „${markup}"` })
    await affected.waitFor()
    await affected.getByText('5 users in the current snapshot').waitFor()
    const cells = affected.locator('[role="row"]:has([role="cell"])')
    await expect.poll(() => cells.count()).toBe(5)
    await expect.poll(() => cells.first().locator('[role="cell"]').allTextContents()).toEqual([
      'Person 0-0 (person00)',
      markup,
      'OU=Staff,DC=text,DC=test',
    ])
    await affected.getByPlaceholder('Filter users…').fill('person 1-')
    await page.waitForFunction(() => document.querySelectorAll('[role="dialog"] [role="row"] [role="cell"]').length === 6)
    await expect.poll(() => cells.locator('[role="cell"]:nth-child(2)').allTextContents()).toEqual([overrideShown, overrideShown])
    await page.keyboard.press('Escape')
    await affected.waitFor({ state: 'detached' })

    // The users of the selection, white space made visible in their values.
    await row(page, '  Lead').click()
    await row(page, 'Trail  ').click({ modifiers: ['Control'] })
    await page.getByRole('button', { name: 'show users' }).click()
    const selected = page.getByRole('dialog', { name: 'Users with 2 selected value(s)' })
    await selected.getByText('2 users in the current snapshot').waitFor()
    await expect.poll(() => selected.locator('[role="cell"]:nth-child(2)').allTextContents()).toEqual(['··Lead', 'Trail··'])
    await page.keyboard.press('Escape')
    await selected.waitFor({ state: 'detached' })
    await expectSelected(page, 2)

    await expect.poll(strayElements).toBe(0)
    expect(alerts).toEqual([])
  })
})
