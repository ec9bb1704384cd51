// The directory operation (an apply, a rollback or a redo) that the front end has started and
// whose reply has not come yet, across page changes: a page that is left while its operation runs
// and a run page entered meanwhile both see it, with its latest progress.
//
// Only the front end starts operations, one window holds it, and the back end runs one operation
// at a time: so an execution of a run is running exactly while this store holds its operation. A
// run that reads "inProgress" while the store holds none was cut off (the program was closed or
// stopped while it ran). The back end offers no cheaper way to know: a run's finish time is only
// set at the end of a pass (a rollback of a finished run keeps the one of its apply), the "busy"
// of the operation lock is only learnt by starting an operation, and the progress events come
// after each recorded change and stop before the finish time is written.
//
// The one exception is an operation that an earlier page of the window started: the window loads
// its page again when the page's process has ended, and the back end goes on with what it was
// doing. Such an operation is learnt from its progress events (`observe`, from the start of the
// page) and held here beside the page's own ones; it is over once its run has been read after the
// event of its last change (`settle`).

import { defineStore } from 'pinia'
import { computed, shallowRef } from 'vue'
import { api } from '~/lib/api'
import type { RunAction, RunProgress } from '~/lib/types'

export interface RunningOperation {
  action: RunAction
  /** The run it works on; for an apply unknown (null) until the back end's first progress event. */
  runId: number | null
  progress: RunProgress | null
}

export interface EndedOperation {
  action: RunAction
  runId: number | null
  /** Whether the command succeeded (a rejected one may still have recorded some changes). */
  succeeded: boolean
  /**
   * How many changes it had recorded by its last progress event (0 without one): a command
   * refused after some (its connection was lost on the way) has changed the run all the same.
   */
  recorded: number
}

export const useOperationStore = defineStore('operation', () => {
  // Oldest first. The back end runs one at a time; a second one is only sent while the first's
  // reply is on its way (and is refused as "busy" unless the first has just let go of the lock).
  const operations = shallowRef<(RunningOperation & { serial: number })[]>([])
  // The last operation that ended, a new record at each end, so that pages can follow the ends.
  const ended = shallowRef<EndedOperation | null>(null)
  // Operations that the back end runs and this page did not start, learnt from their progress;
  // each with its run.
  const observed = shallowRef<RunningOperation[]>([])
  let nextSerial = 1
  let observing: Promise<void> | null = null

  const running = computed(() => operations.value.length > 0 || observed.value.length > 0)

  /** The running operation of run `id`, if the front end knows of one. */
  function of(id: number): RunningOperation | null {
    return (
      operations.value.find((operation) => operation.runId === id) ??
      observed.value.find((operation) => operation.runId === id) ??
      null
    )
  }

  /**
   * Whether an operation of run `id` may be running: its own, or an apply whose run is not known
   * yet (the back end tells it with the first progress event, right after it made the run).
   */
  function mayBeRunning(id: number): boolean {
    return (
      operations.value.some((operation) => operation.runId === id || operation.runId === null) ||
      observed.value.some((operation) => operation.runId === id)
    )
  }

  // Whether one of the page's own operations follows the event.
  function isOwn(payload: RunProgress): boolean {
    return operations.value.some((operation) =>
      operation.runId === null ? operation.action === payload.action : operation.runId === payload.runId,
    )
  }

  function observedProgress(payload: RunProgress): void {
    if (isOwn(payload)) return
    const others = observed.value.filter((operation) => operation.runId !== payload.runId)
    observed.value = [...others, { action: payload.action, runId: payload.runId, progress: payload }]
    // Its last change is recorded: its run is to be read again (its reply went to the page that
    // started it, so whether it succeeded is not known here).
    if (payload.done >= payload.total) {
      ended.value = { action: payload.action, runId: payload.runId, succeeded: false, recorded: payload.done }
    }
  }

  /**
   * Whether an operation of run `id` that this page did not start has recorded its last change and
   * is still held here: the back end stamps the run's end a moment after that event, so the run
   * may still read "inProgress" until `settle` (id).
   */
  function finishing(id: number): boolean {
    return observed.value.some(
      (operation) => operation.runId === id && operation.progress !== null && operation.progress.done >= operation.progress.total,
    )
  }

  /** The run `id` has been read since its last change: an operation that this page did not start is over. */
  function settle(id: number): void {
    if (finishing(id)) observed.value = observed.value.filter((operation) => operation.runId !== id)
  }

  /**
   * Follows every progress event from now on for as long as the page lives, so that an operation
   * that this page did not start is known while it runs. Once; later calls wait for the first.
   */
  function observe(): Promise<void> {
    observing ??= api.onRunProgress(observedProgress).then(
      () => {},
      () => {
        // without progress events no such operation is known; the page's own ones still are
        observing = null
      },
    )
    return observing
  }

  function replace(serial: number, change: (operation: RunningOperation) => RunningOperation | null): void {
    operations.value = operations.value.flatMap((operation) => {
      if (operation.serial !== serial) return [operation]
      const changed = change(operation)
      return changed === null ? [] : [{ ...changed, serial }]
    })
  }

  /**
   * Runs `command` (the directory command alone) as the operation `action` of run `runId` (null
   * for an apply): its progress events are followed from before it starts until it settles, on
   * whatever page the user is meanwhile, and each is also handed to `onProgress`. `succeeded`
   * tells from its result whether it did.
   */
  async function track<T>(
    action: RunAction,
    runId: number | null,
    command: () => Promise<T>,
    succeeded: (result: T) => boolean,
    onProgress: (progress: RunProgress) => void = () => {},
  ): Promise<T> {
    const serial = nextSerial++
    operations.value = [...operations.value, { serial, action, runId, progress: null }]
    let stop: (() => void) | null = null
    let outcome = false
    let last: number | null = runId
    let recorded = 0
    try {
      try {
        stop = await api.onRunProgress((payload) =>
          replace(serial, (operation) => {
            const mine = operation.runId === null ? payload.action === action : payload.runId === operation.runId
            if (!mine) return operation
            onProgress(payload)
            return { ...operation, runId: payload.runId, progress: payload }
          }),
        )
      } catch {
        // without progress events the operation still runs; only its bar stays away
      }
      const result = await command()
      outcome = succeeded(result)
      return result
    } finally {
      stop?.()
      replace(serial, (operation) => {
        last = operation.runId
        recorded = operation.progress?.done ?? 0
        return null
      })
      ended.value = { action, runId: last, succeeded: outcome, recorded }
    }
  }

  return { operations, observed, ended, running, of, mayBeRunning, finishing, settle, track, observe }
})
