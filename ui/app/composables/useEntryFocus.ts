// The heading that a page gives the focus when it comes on show while the focus is nowhere: after
// "Continue", after an apply, after any move whose control went away with the page that was left,
// the focus would else fall to the document's body, and the next Tab would start from the top of
// the window. A focus that is still somewhere (the sidebar link that was used) stays there. The
// heading must be focusable by script (tabindex -1), not by Tab.

import { ref, watch } from 'vue'

export function useEntryFocus() {
  const heading = ref<HTMLElement | null>(null)
  watch(
    heading,
    (element) => {
      const focused = document.activeElement
      if (element !== null && (focused === null || focused === document.body)) element.focus({ preventScroll: true })
    },
    { flush: 'post' },
  )
  return heading
}
