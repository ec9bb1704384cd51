import { getCurrentScope, onScopeDispose, readonly, ref, type Ref } from 'vue'

// The one clock of the relative times ("3 minutes ago"): every place that shows one reads it,
// so that all of them say the same of the same time, and it moves on every few seconds while
// any of them is shown.
const TICK_MS = 10_000

const now = ref(Date.now())
let users = 0
let timer: ReturnType<typeof setInterval> | null = null

/** The current time in milliseconds, as all relative times are computed from. */
export function useNow(): Readonly<Ref<number>> {
  if (getCurrentScope()) {
    if (users === 0) {
      now.value = Date.now()
      timer = setInterval(() => {
        now.value = Date.now()
      }, TICK_MS)
    }
    users += 1
    onScopeDispose(() => {
      users -= 1
      if (users === 0 && timer !== null) {
        clearInterval(timer)
        timer = null
      }
    })
  }
  return readonly(now)
}
