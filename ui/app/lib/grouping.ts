// The logic of the attribute grouping page that is not drawing: which values are visible, how a
// click changes the selection, what the group dialog proposes and checks, and how the users
// dialog filters and places its users. Selection tests go through sets, so that a range over
// ten thousand values stays linear.

import type { SnapshotUser, ValueCount } from './types'

export type ValueFilter = 'all' | 'ungrouped' | 'grouped'

/** The test that a value is kept by a tab and a search text; null when both keep every value. */
export function valueFilter(filter: ValueFilter, search: string): ((entry: ValueCount) => boolean) | null {
  const needle = search.toLowerCase()
  if (filter === 'all' && needle === '') return null
  return (entry) => {
    if (filter === 'grouped' && entry.groupId === null) return false
    if (filter === 'ungrouped' && entry.groupId !== null) return false
    return needle === '' || entry.value.toLowerCase().includes(needle)
  }
}

/** The values that a tab and a search text keep, in the given order. */
export function visibleValues(values: readonly ValueCount[], filter: ValueFilter, search: string): ValueCount[] {
  const keep = valueFilter(filter, search)
  return keep === null ? values.slice() : values.filter(keep)
}

export interface SelectionState {
  selection: string[]
  anchor: string | null
}

export interface ClickModifiers {
  shift: boolean
  ctrl: boolean
}

/** Appends the texts that are not selected yet, in their order; selected ones keep their places. */
export function appendMissing(selection: readonly string[], texts: readonly string[]): string[] {
  const present = new Set(selection)
  const next = selection.slice()
  for (const text of texts) {
    if (!present.has(text)) {
      present.add(text)
      next.push(text)
    }
  }
  return next
}

/** Removes `text` when selected, else appends it. */
export function toggleValue(selection: readonly string[], text: string): string[] {
  const index = selection.indexOf(text)
  if (index < 0) return [...selection, text]
  const next = selection.slice()
  next.splice(index, 1)
  return next
}

/**
 * A click on the visible row `clicked`: Shift with a visible anchor adds the range between them
 * (the anchor stays), Ctrl or Cmd toggles the value, anything else selects the value alone. The
 * last two make the clicked value the anchor.
 */
export function clickSelection(
  state: SelectionState,
  visible: readonly string[],
  clicked: string,
  modifiers: ClickModifiers,
): SelectionState {
  if (modifiers.shift && state.anchor !== null) {
    const from = visible.indexOf(state.anchor)
    const to = visible.indexOf(clicked)
    if (from >= 0 && to >= 0) {
      const range = visible.slice(Math.min(from, to), Math.max(from, to) + 1)
      return { selection: appendMissing(state.selection, range), anchor: state.anchor }
    }
  }
  if (modifiers.ctrl) return { selection: toggleValue(state.selection, clicked), anchor: clicked }
  return { selection: [clicked], anchor: clicked }
}

/** The header check box: ticked, indeterminate or neither. */
export function headerCheckState(selection: readonly string[], visible: readonly string[]): { checked: boolean; indeterminate: boolean } {
  const selected = new Set(selection)
  const every = visible.length > 0 && visible.every((text) => selected.has(text))
  return { checked: every, indeterminate: selection.length > 0 && !every }
}

/** The target that the group dialog proposes: the value most users hold (first on a tie), trimmed. */
export function proposedTarget(values: readonly ValueCount[]): string {
  let best: ValueCount | null = null
  for (const entry of values) if (best === null || entry.userCount > best.userCount) best = entry
  return best === null ? '' : best.value.trim()
}

/** The users (or values) that a group of the ticked values would change: those not already the target. */
export function plannedChangeCount(ticked: readonly ValueCount[], target: string): number {
  let sum = 0
  for (const entry of ticked) if (entry.value !== target) sum += entry.userCount
  return sum
}

/** Why a target text cannot be saved, or null when it can. */
export function targetProblem(target: string): string | null {
  const trimmed = target.trim()
  if (trimmed === '') return 'Enter the value all selected values should become.'
  if (trimmed !== target) return 'The target value must not start or end with a space.'
  return null
}

/**
 * The container of a DN: the DN without its first component. A comma escaped by a backslash
 * belongs to the component (so does any other escaped character, an escaped backslash included).
 */
export function dnContainer(dn: string): string {
  for (let i = 0; i < dn.length; i++) {
    const c = dn[i]
    if (c === '\\') i++
    else if (c === ',') return dn.slice(i + 1)
  }
  return ''
}

/** The most rows that the users dialog draws. */
export const USER_ROW_LIMIT = 2000

/** The users that a filter text keeps (name, account and DN), at most USER_ROW_LIMIT of them. */
export function filterUsers(users: readonly SnapshotUser[], filter: string): SnapshotUser[] {
  const needle = filter.trim().toLowerCase()
  const kept =
    needle === ''
      ? users
      : users.filter((user) => `${user.displayName} ${user.accountName} ${user.dn}`.toLowerCase().includes(needle))
  return kept.slice(0, USER_ROW_LIMIT)
}
