// Keyboard shortcuts: the list shown to the user, the combination text of a key event, and the one
// key listener of the document that hands each combination to the most recently registered map
// that binds it.
//
// The dispatcher stays out of the way of dialogs (while any element with role "dialog" exists,
// the dialog's own keys rule) and of text fields (plain typing, undo, redo and select-all stay
// the field's own; Escape and the other Ctrl combinations still reach the maps).

import { onBeforeUnmount, onMounted } from 'vue'

export interface ShortcutRow {
  keys: string[]
  action: string
}

/** What the shortcut help and the settings page show; the bindings live where they act. */
export const shortcutList: readonly ShortcutRow[] = [
  { keys: ['Ctrl', 'G'], action: 'Group selected values' },
  { keys: ['Ctrl', 'Z'], action: 'Undo last plan edit' },
  { keys: ['Ctrl', 'Shift', 'Z'], action: 'Redo plan edit' },
  { keys: ['Ctrl', 'F'], action: 'Search' },
  { keys: ['Ctrl', 'A'], action: 'Select all visible values' },
  { keys: ['Ctrl', 'Enter'], action: 'Confirm current dialog' },
  { keys: ['Esc'], action: 'Close dialog / clear selection' },
  { keys: ['Delete'], action: 'Remove selected group' },
  { keys: ['Ctrl', '/'], action: 'Show keyboard shortcuts' },
]

export type ShortcutHandler = (event: KeyboardEvent) => void
/** Combination text ("ctrl+shift+z", "escape", "ctrl+/") to handler. */
export type ShortcutMap = Record<string, ShortcutHandler>

/** "ctrl" (Ctrl or Cmd), "shift", "alt", then the key in lower case, joined with "+". */
export function keyCombo(event: KeyboardEvent): string {
  const parts: string[] = []
  if (event.ctrlKey || event.metaKey) parts.push('ctrl')
  if (event.shiftKey) parts.push('shift')
  if (event.altKey) parts.push('alt')
  parts.push(event.key.toLowerCase())
  return parts.join('+')
}

// Input types in which keys edit text; a check box or a button is no text field.
const nonTextInputTypes = new Set(['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset', 'submit'])

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  if (target instanceof HTMLInputElement) return !nonTextInputTypes.has(target.type)
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true
  return target.isContentEditable || target.closest('[contenteditable]:not([contenteditable="false"])') !== null
}

// The keys that a focused text field keeps for itself even with Ctrl held.
const fieldOwnCombos = new Set(['ctrl+z', 'ctrl+shift+z', 'ctrl+a'])

// Shared by the whole front end: the registered maps, oldest first, and whether the listener is on.
const registered: { map: ShortcutMap }[] = []
let listening = false

/** The document's key-down listener. */
export function dispatchKey(event: KeyboardEvent): void {
  if (document.querySelector('[role="dialog"]') !== null) return
  const combo = keyCombo(event)
  if (combo !== 'escape' && isEditable(event.target)) {
    if (!(event.ctrlKey || event.metaKey) || fieldOwnCombos.has(combo)) return
  }
  for (let i = registered.length - 1; i >= 0; i--) {
    const map = registered[i]!.map
    if (Object.prototype.hasOwnProperty.call(map, combo)) {
      event.preventDefault()
      map[combo]!(event)
      return
    }
  }
}

/** Registers `map` now; returns the function that removes it again. */
export function registerShortcuts(map: ShortcutMap): () => void {
  const entry = { map }
  registered.push(entry)
  if (!listening) {
    // Added once for the life of the document, however many components register maps.
    window.addEventListener('keydown', dispatchKey)
    listening = true
  }
  return () => {
    const index = registered.indexOf(entry)
    if (index >= 0) registered.splice(index, 1)
  }
}

/** Binds `map` while the calling component is mounted. */
export function useShortcuts(map: ShortcutMap): void {
  let unregister: (() => void) | null = null
  onMounted(() => {
    unregister = registerShortcuts(map)
  })
  onBeforeUnmount(() => {
    unregister?.()
    unregister = null
  })
}
