import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, test } from 'vitest'
import type { RunProgress } from '~/lib/types'
import { useOperationStore } from '~/stores/operation'
import { installFakeHost, removeFakeHost, type FakeHost } from './fake-host'

let host: FakeHost

beforeEach(() => {
  setActivePinia(createPinia())
  host = installFakeHost()
})
afterEach(removeFakeHost)

const deliver = (payload: RunProgress) =>
  host.listeners.get('run-progress')?.forEach((listen) => listen({ event: 'run-progress', payload }))

/** A command that settles when the test says so. */
function pending<T>() {
  let settle!: (outcome: { value: T } | { error: unknown }) => void
  const promise = new Promise<T>((resolve, reject) => {
    settle = (outcome) => ('value' in outcome ? resolve(outcome.value) : reject(outcome.error))
  })
  return { promise, settle }
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('the running operation', () => {
  test('an apply learns its run from the first progress event; its end is told, with the subscription gone', async () => {
    const store = useOperationStore()
    const command = pending<string>()
    const seen: RunProgress[] = []
    const tracked = store.track('apply', null, () => command.promise, (result) => result === 'run', (p) => seen.push(p))
    await flush()
    // Before the back end has told the run, any run may be the one it makes.
    expect([store.running, store.mayBeRunning(3), store.of(3)]).toEqual([true, true, null])

    deliver({ runId: 3, action: 'apply', done: 0, total: 2 })
    deliver({ runId: 3, action: 'apply', done: 1, total: 2 })
    expect(store.of(3)).toMatchObject({ action: 'apply', runId: 3, progress: { runId: 3, action: 'apply', done: 1, total: 2 } })
    expect([store.mayBeRunning(3), store.mayBeRunning(4)]).toEqual([true, false])
    expect(seen.map((p) => p.done)).toEqual([0, 1])

    command.settle({ value: 'run' })
    expect(await tracked).toBe('run')
    expect([store.running, store.mayBeRunning(3), store.ended]).toEqual([
      false,
      false,
      { action: 'apply', runId: 3, succeeded: true, recorded: 1 },
    ])
    expect(host.listeners.get('run-progress')).toEqual([])
  })

  test.each([
    { name: 'a refused command', outcome: { value: null }, succeeded: false, done: [] },
    { name: 'a command that throws', outcome: { error: new Error('gone') }, succeeded: false, done: [0] },
    { name: 'a command that throws after it recorded changes', outcome: { error: new Error('lost') }, succeeded: false, done: [0, 1, 2] },
    { name: 'a command that succeeds', outcome: { value: 'run' }, succeeded: true, done: [0, 1, 2, 3] },
  ])('$name ends the operation of its run and tells whether it succeeded and what it recorded', async (c) => {
    const store = useOperationStore()
    const command = pending<string | null>()
    const tracked = store.track('rollback', 8, () => command.promise, (result) => result !== null)
    await flush()
    expect(store.mayBeRunning(8)).toBe(true)
    for (const done of c.done) deliver({ runId: 8, action: 'rollback', done, total: 3 })
    command.settle(c.outcome)
    await tracked.catch(() => {})
    expect([store.running, store.ended]).toEqual([
      false,
      { action: 'rollback', runId: 8, succeeded: c.succeeded, recorded: c.done.at(-1) ?? 0 },
    ])
  })

  test('a second operation sent while the first one\'s reply is on its way is followed beside it', async () => {
    const store = useOperationStore()
    const apply = pending<string>()
    const undo = pending<string>()
    const first = store.track('apply', null, () => apply.promise, () => true)
    await flush()
    deliver({ runId: 5, action: 'apply', done: 4, total: 4 })
    const second = store.track('rollback', 2, () => undo.promise, () => true)
    await flush()
    deliver({ runId: 2, action: 'rollback', done: 1, total: 9 })
    expect([store.of(5)?.progress?.done, store.of(2)?.progress?.done]).toEqual([4, 1])

    apply.settle({ value: 'applied' })
    await first
    expect([store.ended?.runId, store.mayBeRunning(5), store.mayBeRunning(2)]).toEqual([5, false, true])
    undo.settle({ value: 'undone' })
    await second
    expect([store.ended?.runId, store.running]).toEqual([2, false])
  })
})

describe('an operation that this page did not start', () => {
  test('is learnt from its progress events, and over once its last change is recorded and its run is read', async () => {
    const store = useOperationStore()
    await store.observe()
    await store.observe()
    expect(host.listeners.get('run-progress')).toHaveLength(1)
    expect([store.running, store.mayBeRunning(7), store.of(7)]).toEqual([false, false, null])

    deliver({ runId: 7, action: 'apply', done: 40, total: 50 })
    expect(store.of(7)).toEqual({ action: 'apply', runId: 7, progress: { runId: 7, action: 'apply', done: 40, total: 50 } })
    expect([store.running, store.mayBeRunning(7), store.mayBeRunning(8), store.finishing(7), store.ended]).toEqual([
      true,
      true,
      false,
      false,
      null,
    ])

    // Its last change: its run is to be read again, and it still counts as running until it is.
    deliver({ runId: 7, action: 'apply', done: 50, total: 50 })
    expect(store.ended).toEqual({ action: 'apply', runId: 7, succeeded: false, recorded: 50 })
    expect([store.mayBeRunning(7), store.finishing(7), store.of(7)?.progress?.done]).toEqual([true, true, 50])
    store.settle(7)
    expect([store.running, store.mayBeRunning(7), store.finishing(7), store.of(7)]).toEqual([false, false, false, null])
    // The subscription stays for the page's whole life.
    expect(host.listeners.get('run-progress')).toHaveLength(1)
  })

  test('settling a run whose operation is still under way changes nothing', async () => {
    const store = useOperationStore()
    await store.observe()
    deliver({ runId: 2, action: 'rollback', done: 1, total: 9 })
    store.settle(2)
    expect(store.of(2)?.progress?.done).toBe(1)
  })

  test("the page's own operations are not taken for one", async () => {
    const store = useOperationStore()
    await store.observe()
    const apply = pending<string>()
    const undo = pending<string>()
    const applying = store.track('apply', null, () => apply.promise, () => true)
    const undoing = store.track('rollback', 4, () => undo.promise, () => true)
    await flush()
    deliver({ runId: 9, action: 'apply', done: 0, total: 3 })
    deliver({ runId: 4, action: 'rollback', done: 1, total: 2 })
    deliver({ runId: 9, action: 'apply', done: 3, total: 3 })
    deliver({ runId: 4, action: 'rollback', done: 2, total: 2 })
    expect(store.observed).toEqual([])
    expect([store.finishing(9), store.finishing(4), store.ended]).toEqual([false, false, null])
    apply.settle({ value: 'applied' })
    undo.settle({ value: 'undone' })
    await Promise.all([applying, undoing])
    expect(store.running).toBe(false)
  })
})
