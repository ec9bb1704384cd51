import { defineNuxtPlugin } from '#app'
import { startTheme } from '~/composables/useTheme'

// The theme is applied before the first render, so a dark preference never flashes light.
export default defineNuxtPlugin(() => {
  startTheme()
})
