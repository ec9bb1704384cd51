// What the review-and-apply page and the run pages decide without the back end: the filters of
// their change lists, the typed-confirmation rule as the page applies it, which operations a run
// offers, and the toasts that report a finished run.

import type { AuditEntry, ChangeState, Connection, PlannedChange, Preview, Run, RunAction, RunChange, RunCounts, RunProgress } from './types'
import type { BadgeVariants } from './variants'
import type { ToastTone } from '~/stores/notifications'

export type BadgeTone = NonNullable<BadgeVariants['tone']>

/** Every change state with its label and badge tone, in the order the state choice lists them. */
export const CHANGE_STATES: readonly { state: ChangeState; label: string; tone: BadgeTone }[] = [
  { state: 'pending', label: 'Pending', tone: 'accent' },
  { state: 'applied', label: 'Applied', tone: 'success' },
  { state: 'conflict', label: 'Conflict', tone: 'warning' },
  { state: 'failed', label: 'Failed', tone: 'danger' },
  { state: 'rolledBack', label: 'Rolled back', tone: 'neutral' },
  { state: 'rollbackConflict', label: 'Rollback conflict', tone: 'warning' },
  { state: 'rollbackFailed', label: 'Rollback failed', tone: 'danger' },
]

/** The distinct texts, sorted by their character codes (no locale rules). */
export function distinctSorted(values: Iterable<string>): string[] {
  return [...new Set(values)].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
}

export interface PreviewFilters {
  user: string
  oldValue: string
  newValue: string
  group: string
  container: string
}

const SEARCHED_FIELDS = ['displayName', 'accountName', 'oldValue', 'newValue'] as const
type SearchedField = (typeof SEARCHED_FIELDS)[number]

/**
 * The lower-case texts of one list of planned changes that the filters search, by the change's
 * index in the list: each field's made once, when a filter first needs it or when one of the
 * `steps` makes it ahead. Over tens of thousands of changes, lower-casing every text again at each
 * keystroke cost far more than the search.
 */
export class PlannedChangeSearch {
  private readonly lowered = new Map<SearchedField, string[]>()

  constructor(readonly changes: readonly PlannedChange[]) {}

  /** The making of every field's texts, one step per field, to run ahead of the first filter. */
  steps(): (() => void)[] {
    return SEARCHED_FIELDS.map((field) => () => void this.lower(field))
  }

  lower(field: SearchedField): readonly string[] {
    let texts = this.lowered.get(field)
    if (texts === undefined) {
      texts = this.changes.map((change) => change[field].toLowerCase())
      this.lowered.set(field, texts)
    }
    return texts
  }
}

/**
 * The test that the planned change at an index of `search`'s list passes every filter that is
 * set, or null when none is set. The user filter is trimmed and searches the display name and the
 * account name as one text, joined by a blank; the value filters are not trimmed, so a blank typed
 * at their ends is part of the search.
 */
export function plannedChangeFilter(
  filters: PreviewFilters,
  search: PlannedChangeSearch,
): ((change: PlannedChange, index: number) => boolean) | null {
  const user = filters.user.trim().toLowerCase()
  const oldValue = filters.oldValue.toLowerCase()
  const newValue = filters.newValue.toLowerCase()
  const { group, container } = filters
  if (user === '' && oldValue === '' && newValue === '' && group === '' && container === '') return null
  const names = user === '' ? [] : search.lower('displayName')
  const accounts = user === '' ? [] : search.lower('accountName')
  const oldValues = oldValue === '' ? [] : search.lower('oldValue')
  const newValues = newValue === '' ? [] : search.lower('newValue')
  // Without a blank in it, the user's text is found in one of the two names or not at all.
  const joined = user.includes(' ')
  const userFound = (index: number) =>
    joined ? `${names[index]!} ${accounts[index]!}`.includes(user) : names[index]!.includes(user) || accounts[index]!.includes(user)
  return (change, index) =>
    (user === '' || userFound(index)) &&
    (oldValue === '' || oldValues[index]!.includes(oldValue)) &&
    (newValue === '' || newValues[index]!.includes(newValue)) &&
    (group === '' || change.newValue === group) &&
    (container === '' || change.ou === container)
}

/** The planned changes that pass every filter that is set (plannedChangeFilter). */
export function filterPlannedChanges(changes: readonly PlannedChange[], filters: PreviewFilters): PlannedChange[] {
  const keep = plannedChangeFilter(filters, new PlannedChangeSearch(changes))
  return keep === null ? changes.slice() : changes.filter((change, index) => keep(change, index))
}

/** Whether the apply dialog may confirm: not while running, and the typed word where one is asked for. */
export function canConfirmApply(preview: Preview, typed: string, running: boolean): boolean {
  if (running) return false
  if (!preview.summary.requiresTypedConfirmation) return true
  return typed.trim() === preview.confirmationWord
}

/** What the apply dialog sends: the trimmed word where one is asked for, else null. */
export function applyConfirmation(preview: Preview, typed: string): string | null {
  return preview.summary.requiresTypedConfirmation ? typed.trim() : null
}

export interface ToastText {
  tone: ToastTone
  title: string
  detail: string
}

/**
 * The report of a finished apply. A run in which any change met a conflict or failed is an error,
 * whatever else it applied.
 */
export function applyToast(run: Run): ToastText {
  const { applied, conflict, failed } = run.counts
  return {
    tone: conflict + failed > 0 ? 'error' : 'success',
    title: `Run #${run.id} finished`,
    detail: `${applied} successful · ${conflict} conflicts · ${failed} failed`,
  }
}

export type RunOperation = 'rollback' | 'redo'

/** The title of what a rollback or a redo of run `id` reports. */
export function operationTitle(mode: RunOperation, id: number): string {
  return `${mode === 'rollback' ? 'Rollback' : 'Redo'} run #${id}`
}

/** The report of a finished rollback or redo, judged by that operation's own conflicts and failures. */
export function operationToast(mode: RunOperation, run: Run): ToastText {
  const c = run.counts
  if (mode === 'rollback') {
    return {
      tone: c.rollbackConflict + c.rollbackFailed > 0 ? 'error' : 'success',
      title: operationTitle(mode, run.id),
      detail: `${c.rolledBack} / ${c.total} restored · ${c.rollbackConflict} conflicts · ${c.rollbackFailed} failed`,
    }
  }
  return {
    tone: c.conflict + c.failed > 0 ? 'error' : 'success',
    title: operationTitle(mode, run.id),
    detail: `${c.applied} / ${c.total} applied · ${c.conflict} conflicts · ${c.failed} failed`,
  }
}

/** The changes a rollback takes up: applied ones and those whose earlier rollback did not go through. */
export function undoableCount(counts: RunCounts): number {
  return counts.applied + counts.rollbackConflict + counts.rollbackFailed
}

/** The changes a redo takes up: everything not applied right now, except failed rollbacks. */
export function redoableCount(counts: RunCounts): number {
  return counts.rolledBack + counts.conflict + counts.failed + counts.pending
}

/**
 * The state that "Show conflicts" filters by: the apply conflicts, or, for a run whose only
 * conflicts arose while rolling it back, those.
 */
export function conflictFilterState(counts: RunCounts): ChangeState {
  return counts.conflict === 0 && counts.rollbackConflict > 0 ? 'rollbackConflict' : 'conflict'
}

/**
 * The test that a run change is in the state `state` (the empty text: any) and that its display
 * name, old value, new value or DN contains the trimmed search, in any case; null when neither is
 * set.
 */
export function runChangeFilter(state: ChangeState | '', search: string): ((change: RunChange) => boolean) | null {
  const needle = search.trim().toLowerCase()
  if (state === '' && needle === '') return null
  return (change) =>
    (state === '' || change.state === state) &&
    (needle === '' ||
      `${change.displayName} ${change.oldValue} ${change.newValue} ${change.userDn}`.toLowerCase().includes(needle))
}

/** The run changes that runChangeFilter keeps. */
export function filterRunChanges(changes: readonly RunChange[], state: ChangeState | '', search: string): RunChange[] {
  const keep = runChangeFilter(state, search)
  return keep === null ? changes.slice() : changes.filter(keep)
}

/** The filled share of a progress bar in percent; 0 while the total is 0. */
export function progressPercent(progress: RunProgress): number {
  if (progress.total <= 0) return 0
  return Math.min(100, (progress.done / progress.total) * 100)
}

/**
 * The run id that the path of a run's page names: a whole number in decimal digits that an id can
 * be, else null ("nonexistent", "1.5" and "-1" name no run, like a number that no run has).
 */
export function runIdFromPath(text: string): number | null {
  if (!/^[0-9]+$/.test(text)) return null
  const id = Number(text)
  return Number.isSafeInteger(id) ? id : null
}

/**
 * The action of a rollback or redo of `run` that stopped before its end, or null. A finished pass
 * stamps the run's finish time after its last change; an execution that was cut off (the program
 * ended, the connection was lost) recorded changes after the finish time of the pass before it
 * and stamped none. A run that never finished its first pass is "inProgress" and has no finish
 * time: null here.
 */
export function cutOffExecution(run: Run, audit: readonly AuditEntry[]): RunAction | null {
  const finished = run.finishedAt
  if (finished === null) return null
  let newest: AuditEntry | null = null
  // Times are of one form, whose text order is their order in time.
  for (const entry of audit) if (entry.timestamp > finished && (newest === null || entry.timestamp > newest.timestamp)) newest = entry
  return newest?.action ?? null
}

/** Why a run made on an earlier demo directory cannot be rolled back or redone (the back end's refusal too). */
export const EARLIER_DEMO_TEXT =
  "This run was made on an earlier demo directory. The demo directory starts afresh with every connect, so the run's changes are not in the one connected now: it cannot be rolled back or redone."

/**
 * Whether `run` was made on a demo directory before the one that `connection` is connected to:
 * the demo directory starts afresh with every connect, so only the runs made since its connect
 * are in it. Domains are compared ignoring the case of the ASCII letters.
 */
export function madeOnEarlierDemo(run: Run, connection: Connection | null): boolean {
  if (connection === null || connection.provider !== 'demo') return false
  const ascii = (text: string) => text.replace(/[A-Z]/g, (c) => c.toLowerCase())
  return ascii(run.domain) === ascii(connection.domain) && run.createdAt < connection.connectedAt
}
