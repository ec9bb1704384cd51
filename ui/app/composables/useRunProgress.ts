// The state around one run operation of a page (an apply, an undo or a redo): whether one is
// running, its latest run-progress event while it runs, and whether the page is still on show (an
// operation may end after it was left: what it then does to the page, it must not).

import { onBeforeUnmount, ref } from 'vue'
import { useRouter, type RouteParams } from 'vue-router'
import { api } from '~/lib/api'
import type { RunProgress } from '~/lib/types'
import { useSessionStore } from '~/stores/session'

export function useRunProgress() {
  const running = ref(false)
  const progress = ref<RunProgress | null>(null)
  const router = useRouter()
  const left = ref(false)
  const session = useSessionStore()
  let unsubscribe: (() => void) | null = null

  function endSubscription() {
    unsubscribe?.()
    unsubscribe = null
  }

  /**
   * Runs `operation` (the command alone) as the page's running one: `running` is set and
   * `progress` emptied at once, the progress events are listened to before it starts and until
   * it has settled, and `running` is cleared then. Its result is handed back; `operation`
   * handles its own failures. Afterwards the connection status is asked for again: a run stops
   * when its connection is lost, and the frame is to say so.
   */
  async function track<T>(operation: () => Promise<T>): Promise<T> {
    running.value = true
    progress.value = null
    try {
      try {
        const stop = await api.onRunProgress((payload) => {
          progress.value = payload
        })
        // The page may have been left while the subscription was being made.
        if (running.value) unsubscribe = stop
        else stop()
      } catch {
        // without progress events the operation still runs; the bar just stays away
      }
      return await operation()
    } finally {
      running.value = false
      endSubscription()
      void session.refreshConnection()
    }
  }

  onBeforeUnmount(() => {
    left.value = true
    running.value = false
    endSubscription()
  })

  /**
   * Whether the page is still the one on show: not left, and not being left for another route
   * than `name` (or for the same route with params that `same` does not accept).
   */
  function stillOn(name: string, same: (params: RouteParams) => boolean = () => true): boolean {
    const current = router.currentRoute.value
    return !left.value && current.name === name && same(current.params)
  }

  return { running, progress, stillOn, track }
}
