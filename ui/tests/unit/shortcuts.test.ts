import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { keyCombo, registerShortcuts, shortcutList, useShortcuts } from '~/composables/useShortcuts'

type Mods = { ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean; altKey?: boolean }
const key = (k: string, mods: Mods = {}) => new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...mods })

describe('keyCombo', () => {
  test.each<[string, Mods, string]>([
    ['z', { ctrlKey: true }, 'ctrl+z'],
    ['z', { metaKey: true }, 'ctrl+z'],
    ['Z', { ctrlKey: true, shiftKey: true }, 'ctrl+shift+z'],
    ['Z', { metaKey: true, shiftKey: true }, 'ctrl+shift+z'],
    ['y', { ctrlKey: true }, 'ctrl+y'],
    ['/', { ctrlKey: true }, 'ctrl+/'],
    ['Enter', { ctrlKey: true }, 'ctrl+enter'],
    ['Escape', {}, 'escape'],
    ['Delete', {}, 'delete'],
    ['g', {}, 'g'],
    ['G', { shiftKey: true }, 'shift+g'],
    ['x', { ctrlKey: true, shiftKey: true, altKey: true }, 'ctrl+shift+alt+x'],
    ['a', { altKey: true }, 'alt+a'],
  ])('%s %j → %s', (k, mods, combo) => expect(keyCombo(key(k, mods))).toBe(combo))
})

test('shortcutList holds the nine rows in order', () => {
  expect(shortcutList.map((row) => `${row.keys.join(' ')}: ${row.action}`)).toEqual([
    'Ctrl G: Group selected values',
    'Ctrl Z: Undo last plan edit',
    'Ctrl Shift Z: Redo plan edit',
    'Ctrl F: Search',
    'Ctrl A: Select all visible values',
    'Ctrl Enter: Confirm current dialog',
    'Esc: Close dialog / clear selection',
    'Delete: Remove selected group',
    'Ctrl /: Show keyboard shortcuts',
  ])
})

describe('dispatcher', () => {
  const combos = ['ctrl+z', 'ctrl+shift+z', 'ctrl+y', 'ctrl+a', 'ctrl+f', 'ctrl+g', 'ctrl+/', 'escape', 'delete', 'z']
  const called: string[] = []
  let unregister: () => void

  beforeEach(() => {
    document.body.replaceChildren()
    called.length = 0
    unregister = registerShortcuts(Object.fromEntries(combos.map((c) => [c, () => called.push(c)])))
  })
  afterEach(() => unregister())

  type Focus = 'body' | 'text input' | 'checkbox' | 'textarea' | 'select' | 'contenteditable'
  function target(focus: Focus): HTMLElement {
    const make = (): HTMLElement => {
      switch (focus) {
        case 'body':
          return document.createElement('div')
        case 'text input':
          return document.createElement('input')
        case 'checkbox': {
          const box = document.createElement('input')
          box.type = 'checkbox'
          return box
        }
        case 'textarea':
          return document.createElement('textarea')
        case 'select':
          return document.createElement('select')
        case 'contenteditable': {
          const outer = document.createElement('div')
          outer.setAttribute('contenteditable', 'true')
          const inner = document.createElement('span')
          outer.append(inner)
          document.body.append(outer)
          return inner
        }
      }
    }
    const element = make()
    if (!element.isConnected) document.body.append(element)
    return element
  }

  // key, modifiers, focused element, a dialog open → handled (a handler ran, default prevented)
  test.each<[string, Mods, Focus, boolean, boolean]>([
    ['z', { ctrlKey: true }, 'body', false, true],
    ['z', { metaKey: true }, 'body', false, true],
    ['Z', { ctrlKey: true, shiftKey: true }, 'body', false, true],
    ['Delete', {}, 'body', false, true],
    ['Escape', {}, 'body', false, true],
    ['z', {}, 'body', false, true],
    ['q', { ctrlKey: true }, 'body', false, false],
    ['Enter', {}, 'body', false, false],
    // A dialog is open: nothing reaches the maps.
    ['z', { ctrlKey: true }, 'body', true, false],
    ['Delete', {}, 'body', true, false],
    ['Escape', {}, 'body', true, false],
    ['/', { ctrlKey: true }, 'text input', true, false],
    // In a text field, typing, undo, redo and select-all are the field's own.
    ['z', {}, 'text input', false, false],
    ['Delete', {}, 'text input', false, false],
    ['z', { ctrlKey: true }, 'text input', false, false],
    ['z', { metaKey: true }, 'text input', false, false],
    ['Z', { ctrlKey: true, shiftKey: true }, 'text input', false, false],
    ['a', { ctrlKey: true }, 'text input', false, false],
    ['z', { ctrlKey: true }, 'textarea', false, false],
    ['Delete', {}, 'select', false, false],
    ['z', {}, 'contenteditable', false, false],
    ['z', { ctrlKey: true }, 'contenteditable', false, false],
    // ... while Escape and the other Ctrl combinations still act.
    ['Escape', {}, 'text input', false, true],
    ['f', { ctrlKey: true }, 'text input', false, true],
    ['g', { ctrlKey: true }, 'text input', false, true],
    ['/', { ctrlKey: true }, 'text input', false, true],
    ['y', { ctrlKey: true }, 'text input', false, true],
    ['y', { metaKey: true }, 'textarea', false, true],
    ['Escape', {}, 'contenteditable', false, true],
    // A check box is no text field.
    ['Delete', {}, 'checkbox', false, true],
    ['z', { ctrlKey: true }, 'checkbox', false, true],
  ])('%s %j in %s, dialog open: %s → handled: %s', (k, mods, focus, dialogOpen, handled) => {
    if (dialogOpen) {
      const dialog = document.createElement('div')
      dialog.setAttribute('role', 'dialog')
      document.body.append(dialog)
    }
    const event = key(k, mods)
    target(focus).dispatchEvent(event)
    expect({ called: called.length > 0, prevented: event.defaultPrevented }).toEqual({
      called: handled,
      prevented: handled,
    })
    if (handled) expect(called).toEqual([keyCombo(event)])
  })
})

describe('registration', () => {
  beforeEach(() => document.body.replaceChildren())

  test('the map registered last wins; removing it lets the earlier one act again', () => {
    const first = vi.fn()
    const second = vi.fn()
    const removeFirst = registerShortcuts({ delete: first })
    const removeSecond = registerShortcuts({ delete: second })
    window.dispatchEvent(key('Delete'))
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([0, 1])
    removeSecond()
    window.dispatchEvent(key('Delete'))
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([1, 1])
    removeFirst()
    const event = key('Delete')
    window.dispatchEvent(event)
    expect([first.mock.calls.length, event.defaultPrevented]).toEqual([1, false])
  })

  test('useShortcuts binds while the component is mounted', () => {
    const handler = vi.fn()
    const Bound = defineComponent({
      setup() {
        useShortcuts({ 'ctrl+g': handler })
        return () => h('div')
      },
    })
    const wrapper = mount(Bound)
    window.dispatchEvent(key('g', { ctrlKey: true }))
    wrapper.unmount()
    window.dispatchEvent(key('g', { ctrlKey: true }))
    expect(handler).toHaveBeenCalledTimes(1)
  })

  test('one key listener serves every map', () => {
    const removers = [registerShortcuts({ a: () => {} })] // the listener is there from now on
    const added = vi.spyOn(window, 'addEventListener')
    removers.forEach((remove) => remove())
    removers.push(registerShortcuts({ b: () => {} }), registerShortcuts({ c: () => {} }))
    removers.forEach((remove) => remove())
    expect(added.mock.calls.filter(([type]) => type === 'keydown')).toHaveLength(0)
    added.mockRestore()
  })
})
