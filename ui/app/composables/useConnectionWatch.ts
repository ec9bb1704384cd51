// Keeps the shown connection true while a directory connection is live: the back end knows a
// connection that the server has closed (its idle timeout, a restart, a server gone) as lost at
// once, but tells the page nothing by itself. So the connection status is asked for every few
// seconds and whenever the window gets the focus again, one question at a time. The demo
// directory is never lost, and a lost connection stays lost until a new sign-in: neither is asked
// about.

import { storeToRefs } from 'pinia'
import { onBeforeUnmount, onMounted, watch } from 'vue'
import { useSessionStore } from '~/stores/session'

/** How often a live directory connection is looked at. */
export const CONNECTION_CHECK_MS = 3_000

export function useConnectionWatch(): void {
  const session = useSessionStore()
  const { connection } = storeToRefs(session)
  let timer: ReturnType<typeof setInterval> | null = null
  let asking = false

  async function check(): Promise<void> {
    if (asking) return
    asking = true
    try {
      await session.refreshConnection()
    } finally {
      asking = false
    }
  }

  function stop(): void {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  const live = () => connection.value?.provider === 'activeDirectory' && !connection.value.lost
  watch(live, (watching) => {
    stop()
    if (watching) timer = setInterval(() => void check(), CONNECTION_CHECK_MS)
  }, { immediate: true })

  const onFocus = () => {
    if (live()) void check()
  }
  onMounted(() => window.addEventListener('focus', onFocus))
  onBeforeUnmount(() => {
    stop()
    window.removeEventListener('focus', onFocus)
  })
}
