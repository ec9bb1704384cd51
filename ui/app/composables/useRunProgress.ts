// The state around one run operation of a page (an apply, an undo or a redo): whether the page's
// own one is running, its latest run-progress event while it runs, and whether the page is still
// on show (an operation may end after it was left: what it then does to the page, it must not).
// The operation itself is the front end's (the store `operation`): it is followed on after the
// page is left.

import { onBeforeUnmount, ref } from 'vue'
import { useRouter, type RouteParams } from 'vue-router'
import type { RunAction, RunProgress } from '~/lib/types'
import { useOperationStore } from '~/stores/operation'
import { useSessionStore } from '~/stores/session'

export function useRunProgress() {
  const operations = useOperationStore()
  const session = useSessionStore()
  const running = ref(false)
  const progress = ref<RunProgress | null>(null)
  const router = useRouter()
  const left = ref(false)
  // The latest progress event of the page's operation, kept after the page was left too.
  let latest: RunProgress | null = null

  /**
   * Runs `operation` (the command alone) as the page's running one, the operation `action` of
   * run `runId` (null for an apply): `running` is set and `progress` emptied at once, and both
   * are cleared when it has settled. Its result is handed back; `operation` handles its own
   * failures and answers null for one. Afterwards the connection status is asked for again: a run
   * stops when its connection is lost, and the frame is to say so.
   */
  async function track<T>(action: RunAction, runId: number | null, operation: () => Promise<T | null>): Promise<T | null> {
    running.value = true
    progress.value = null
    latest = null
    try {
      return await operations.track(action, runId, operation, (result) => result !== null, (payload) => {
        latest = payload
        if (running.value) progress.value = payload
      })
    } finally {
      running.value = false
      progress.value = null
      void session.refreshConnection()
    }
  }

  onBeforeUnmount(() => {
    left.value = true
    running.value = false
  })

  /**
   * Whether the page is still the one on show: not left, and not being left for another route
   * than `name` (or for the same route with params that `same` does not accept).
   */
  function stillOn(name: string, same: (params: RouteParams) => boolean = () => true): boolean {
    const current = router.currentRoute.value
    return !left.value && current.name === name && same(current.params)
  }

  /**
   * The run of the page's operation and the changes it has recorded so far, when it has recorded
   * any: a command refused after that (its connection was lost on the way) stopped partway, and
   * did not leave everything as it was.
   */
  function recordedSoFar(): RunProgress | null {
    return latest !== null && latest.done > 0 ? latest : null
  }

  return { running, progress, stillOn, track, recordedSoFar }
}
