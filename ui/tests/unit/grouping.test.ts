// The grouping page's logic that the browser journeys do not reach case by case: the selection
// rules at their edges, the group dialog's proposal and checks, and the users dialog's filter and
// containers.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, test } from 'vitest'
import GroupDialog from '~/components/attribute/GroupDialog.vue'
import {
  clickSelection,
  dnContainer,
  filterUsers,
  headerCheckState,
  plannedChangeCount,
  proposedTarget,
  targetProblem,
  visibleValues,
} from '~/lib/grouping'
import type { SnapshotUser, ValueCount } from '~/lib/types'

afterEach(() => document.body.replaceChildren())

const vc = (value: string, userCount: number, groupId: string | null = null): ValueCount => ({ value, userCount, groupId })

describe('visibleValues', () => {
  const values = [vc('Sales', 5, 'g1'), vc('sales ', 3), vc('Vertrieb', 2, 'g1'), vc('IT', 1)]
  test.each([
    ['all', '', ['Sales', 'sales ', 'Vertrieb', 'IT']],
    ['grouped', '', ['Sales', 'Vertrieb']],
    ['ungrouped', '', ['sales ', 'IT']],
    ['all', 'SAL', ['Sales', 'sales ']],
    // The search text is not trimmed.
    ['all', 'es ', ['sales ']],
    ['grouped', 'sal', ['Sales']],
    ['ungrouped', 'x', []],
  ] as const)('%s, search %j', (filter, search, expected) => {
    expect(visibleValues(values, filter, search).map((v) => v.value)).toEqual(expected)
  })
})

describe('clickSelection', () => {
  const visible = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i']
  const plain = { shift: false, ctrl: false }
  const shift = { shift: true, ctrl: false }
  const ctrl = { shift: false, ctrl: true }

  test.each([
    ['a Shift+click without anchor selects the value alone', { selection: [], anchor: null }, 'c', shift, ['c'], 'c'],
    ['a Shift+click whose anchor is hidden selects the value alone', { selection: ['z'], anchor: 'z' }, 'c', shift, ['c'], 'c'],
    ['Shift adds the range upwards, the anchor stays', { selection: ['e'], anchor: 'e' }, 'b', shift, ['e', 'b', 'c', 'd'], 'e'],
    [
      'a further Shift adds from the anchor to the new row',
      { selection: ['e', 'b', 'c', 'd'], anchor: 'e' },
      'h',
      shift,
      ['e', 'b', 'c', 'd', 'f', 'g', 'h'],
      'e',
    ],
    ['Shift keeps hidden selected values', { selection: ['z', 'b'], anchor: 'b' }, 'c', shift, ['z', 'b', 'c'], 'b'],
    ['Ctrl appends and moves the anchor', { selection: ['a'], anchor: 'a' }, 'd', ctrl, ['a', 'd'], 'd'],
    ['Ctrl removes a selected value', { selection: ['a', 'd', 'f'], anchor: 'a' }, 'd', ctrl, ['a', 'f'], 'd'],
    ['Ctrl+Shift without anchor toggles', { selection: ['a'], anchor: null }, 'd', { shift: true, ctrl: true }, ['a', 'd'], 'd'],
    ['a plain click selects the value alone', { selection: ['a', 'b'], anchor: 'a' }, 'g', plain, ['g'], 'g'],
  ])('%s', (_, state, clicked, modifiers, selection, anchor) => {
    expect(clickSelection(state, visible, clicked, modifiers)).toEqual({ selection, anchor })
  })

  test('a range over 20,000 values adds each value once', () => {
    const many = Array.from({ length: 20_000 }, (_, i) => `v${i}`)
    const start = clickSelection({ selection: ['v5', 'v19999'], anchor: 'v10' }, many, 'v10', ctrl)
    const ranged = clickSelection(start, many, 'v14999', shift)
    // The three selected before, then the range less the anchor that is already among them.
    expect(ranged.selection).toHaveLength(3 + 14_990 - 1)
    expect(new Set(ranged.selection).size).toBe(ranged.selection.length)
    expect(ranged.selection.slice(0, 4)).toEqual(['v5', 'v19999', 'v10', 'v11'])
  })
})

describe('headerCheckState', () => {
  test.each([
    ['nothing visible, nothing selected', [], [], false, false],
    ['nothing visible, a hidden value selected', ['x'], [], false, true],
    ['three visible all selected and one hidden', ['a', 'b', 'c', 'x'], ['a', 'b', 'c'], true, false],
    ['only the hidden value selected', ['x'], ['a', 'b', 'c'], false, true],
    ['some visible selected', ['b'], ['a', 'b', 'c'], false, true],
    ['nothing selected', [], ['a', 'b'], false, false],
  ])('%s', (_, selection, visible, checked, indeterminate) => {
    expect(headerCheckState(selection, visible)).toEqual({ checked, indeterminate })
  })
})

describe('group dialog rules', () => {
  test.each([
    ['the most users win, trimmed', [vc('Sales ', 10), vc('sales', 3)], 'Sales'],
    ['on a tie the first listed wins', [vc('b', 4), vc('a', 4), vc('c', 2)], 'b'],
    ['no values', [], ''],
    ['a value of blanks only', [vc('   ', 2)], ''],
  ])('proposed target: %s', (_, values, target) => expect(proposedTarget(values)).toBe(target))

  test.each([
    ['', 'Enter the value all selected values should become.'],
    ['   ', 'Enter the value all selected values should become.'],
    ['Sales ', 'The target value must not start or end with a space.'],
    [' Sales', 'The target value must not start or end with a space.'],
    ['Sales\u00a0', 'The target value must not start or end with a space.'],
    ['Sales team', null],
  ])('target %j: %s', (target, problem) => expect(targetProblem(target)).toBe(problem))

  test('the change count leaves out the values that already are the target, compared exactly', () => {
    const values = [vc('Sales ', 10), vc('sales', 3), vc('Sales', 4)]
    expect(plannedChangeCount(values, 'Sales')).toBe(13)
    expect(plannedChangeCount(values, 'sales')).toBe(14)
    expect(plannedChangeCount([], 'Sales')).toBe(0)
  })
})

describe('users dialog rules', () => {
  test.each([
    ['CN=Doe\\, John,OU=Sales,DC=muster,DC=test', 'OU=Sales,DC=muster,DC=test'],
    ['CN=Plain,OU=IT,DC=muster,DC=test', 'OU=IT,DC=muster,DC=test'],
    // An escaped backslash is no escape of the comma after it.
    ['CN=Ends in\\\\,OU=IT,DC=test', 'OU=IT,DC=test'],
    ['CN=a\\,b\\,c,DC=test', 'DC=test'],
    ['CN=alone', ''],
  ])('the container of %s', (dn, container) => expect(dnContainer(dn)).toBe(container))

  const user = (n: number, name = `User ${n}`): SnapshotUser => ({
    dn: `CN=${name},OU=Staff,DC=test`,
    displayName: name,
    accountName: `u${n}`,
    attributes: {},
  })

  test('2,500 users show as 2,000; a filter that keeps 40 shows 40', () => {
    const users = Array.from({ length: 2500 }, (_, i) => user(i, i % 60 === 0 ? `Special ${i}` : `User ${i}`))
    expect(filterUsers(users, '')).toHaveLength(2000)
    expect(filterUsers(users, '   ')).toHaveLength(2000)
    const special = filterUsers(users, '  SPECIAL ')
    expect(special).toHaveLength(42)
    expect(filterUsers(users, 'special 1')).toHaveLength(users.filter((u) => u.displayName.startsWith('Special 1')).length)
    // Account names and DNs count too.
    expect(filterUsers(users, 'u2499').map((u) => u.accountName)).toEqual(['u2499'])
    expect(filterUsers(users, 'ou=staff')).toHaveLength(2000)
  })
})

describe('GroupDialog', () => {
  // happy-dom lays nothing out: the value list is given a height of 256 pixels, room for all rows.
  const sizes = ['clientHeight', 'offsetHeight', 'clientWidth', 'offsetWidth'] as const
  beforeEach(() => {
    for (const property of sizes) Object.defineProperty(HTMLElement.prototype, property, { configurable: true, get: () => 256 })
  })
  afterEach(() => {
    for (const property of sizes) delete (HTMLElement.prototype as unknown as Record<string, unknown>)[property]
  })

  function open(props: Record<string, unknown>) {
    return mount(GroupDialog, {
      props: { mode: 'create', attribute: 'department', attributeLabel: 'Department', open: true, ...props },
      attachTo: document.body,
    })
  }
  const target = () => document.getElementById('group-target') as HTMLInputElement
  const primary = (name: string) =>
    [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name) as HTMLButtonElement
  const summary = () => document.querySelector('[data-testid="group-summary"]')!.textContent!.replace(/\s+/g, ' ').trim()

  test('Sales followed by a blank and sales: proposed Sales, both ticked, 13 users, none already target', async () => {
    const wrapper = open({ values: [vc('Sales ', 10), vc('sales', 3)] })
    await flushPromises()
    expect(target().value).toBe('Sales')
    expect(summary()).toBe('13 users would change to „Sales"')
    expect(document.body.textContent).toContain('2 / 2 selected')
    expect(document.body.textContent).not.toContain('already target')
    expect(primary('Create group').disabled).toBe(false)

    // A trailing blank is refused; so is a group without values.
    target().value = 'Sales '
    target().dispatchEvent(new Event('input'))
    await flushPromises()
    expect(document.body.textContent).toContain('The target value must not start or end with a space.')
    expect(primary('Create group').disabled).toBe(true)
    expect(wrapper.emitted('submit')).toBeUndefined()
    wrapper.unmount()
  })

  test('edit mode: a value no user holds is listed ticked; unticking one leaves it out of the draft, submitted once', async () => {
    const wrapper = open({
      mode: 'edit',
      values: [vc('Vertrieb', 20, 'g'), vc('Vertieb', 1, 'g'), vc('Gone', 0, 'g')],
      initialTarget: 'Vertrieb',
      multiValued: true,
    })
    await flushPromises()
    expect(target().value).toBe('Vertrieb')
    expect(summary()).toBe('1 values would change to „Vertrieb"')
    const boxes = [...document.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')]
    expect(boxes.map((b) => [b.getAttribute('aria-label'), b.checked])).toEqual([
      ['Vertrieb', true],
      ['Vertieb', true],
      ['Gone', true],
    ])
    boxes[2]!.click()
    await flushPromises()
    expect(document.body.textContent).toContain('2 / 3 selected')
    primary('Save group').click()
    primary('Save group').click()
    await flushPromises()
    expect(wrapper.emitted('submit')).toEqual([[{ attribute: 'department', sourceValues: ['Vertrieb', 'Vertieb'], targetValue: 'Vertrieb' }]])
    expect(primary('Save group').disabled).toBe(true)

    // Unticking every value disables confirming too, once the dialog is opened again.
    await wrapper.setProps({ open: false })
    await wrapper.setProps({ open: true })
    await flushPromises()
    expect(primary('Save group').disabled).toBe(false)
    for (const box of document.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')) box.click()
    await flushPromises()
    expect(document.body.textContent).toContain('0 / 3 selected')
    expect(primary('Save group').disabled).toBe(true)
    wrapper.unmount()
  })

  test('while the parent saves, confirming is refused; a save that ends with the dialog open offers it again', async () => {
    const wrapper = open({ values: [vc('Sales ', 10), vc('sales', 3)] })
    await flushPromises()
    const draft = { attribute: 'department', sourceValues: ['Sales ', 'sales'], targetValue: 'Sales' }
    primary('Create group').click()
    await wrapper.setProps({ saving: true })
    primary('Create group').click()
    target().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }))
    await flushPromises()
    expect(wrapper.emitted('submit')).toEqual([[draft]])
    expect(primary('Create group').disabled).toBe(true)

    // The save failed: the dialog is still open, with everything as it was, and can confirm again.
    await wrapper.setProps({ saving: false })
    await flushPromises()
    expect(target().value).toBe('Sales')
    expect(primary('Create group').disabled).toBe(false)
    primary('Create group').click()
    await flushPromises()
    expect(wrapper.emitted('submit')).toEqual([[draft], [draft]])
    expect(primary('Create group').disabled).toBe(true)
    wrapper.unmount()
  })
})
