// One action at a time for the buttons of a part of a page that start commands: while one of its
// actions runs, starting another (the second click of a double-click among them) does nothing.
// `busy` is set the moment an action starts, before any reply, so the buttons it disables are
// disabled before the next click can reach them.

import { ref } from 'vue'

export function useOneAtATime() {
  const busy = ref(false)

  /** Runs `action` unless one is running; resolves to its result, or to undefined when refused. */
  async function run<T>(action: () => Promise<T>): Promise<T | undefined> {
    if (busy.value) return undefined
    busy.value = true
    try {
      return await action()
    } finally {
      busy.value = false
    }
  }

  return { busy, run }
}
