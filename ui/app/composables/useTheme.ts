// The theme preference ("system", "light" or "dark"), shared by the whole page and kept under
// dql.theme. The dark theme is the class "dark" on the root element; "system" follows the
// colour scheme that the desktop asks for. Any other stored text gives the light theme until the
// preference is changed.

import { reactive, ref, watch } from 'vue'
import { readStored, THEME_KEY, writeStored } from '~/lib/storage'

export type ThemePreference = 'system' | 'light' | 'dark'

/** Read once, when this module loads; a stored text is taken as it is. */
export const themePreference = ref<string>(readStored(THEME_KEY) ?? 'system')

let darkQuery: MediaQueryList | null = null
let started = false

export function applyTheme(): void {
  const preference = themePreference.value
  const dark = preference === 'dark' || (preference === 'system' && darkQuery?.matches === true)
  document.documentElement.classList.toggle('dark', dark)
}

/** Applies the theme and keeps it applied; called once when the front end starts. */
export function startTheme(): void {
  if (started) return
  started = true
  darkQuery = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null
  darkQuery?.addEventListener('change', applyTheme)
  // Synchronous, so that an assignment changes the theme at once.
  watch(
    themePreference,
    (preference) => {
      writeStored(THEME_KEY, preference)
      applyTheme()
    },
    { flush: 'sync' },
  )
  applyTheme()
}

/** `preference` is the shared preference: assigning to it switches and stores the theme. */
export function useTheme(): { preference: ThemePreference | string } {
  return reactive({ preference: themePreference })
}
