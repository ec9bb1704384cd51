import { createColumnHelper, getCoreRowModel, useVueTable } from '@tanstack/vue-table'
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, test } from 'vitest'
import { defineComponent, h, nextTick, shallowRef } from 'vue'
import Button from '~/components/ui/Button.vue'
import Dialog from '~/components/ui/Dialog.vue'
import Input from '~/components/ui/Input.vue'
import GroupingProgress from '~/components/ui/GroupingProgress.vue'
import RunStatusBadge from '~/components/ui/RunStatusBadge.vue'
import VirtualTable from '~/components/ui/VirtualTable.vue'
import type { RunStatus } from '~/lib/types'

afterEach(() => document.body.replaceChildren())

describe('Button', () => {
  test('an extra class is added after the variant classes', () => {
    const classes = mount(Button, { props: { class: 'w-full' } }).classes()
    expect(classes).toEqual(expect.arrayContaining(['bg-primary', 'h-8', 'px-3', 'w-full']))
    expect(classes.at(-1)).toBe('w-full')
  })

  test('a conflicting extra class replaces the variant one', () => {
    const classes = mount(Button, { props: { size: 'sm', class: 'px-6' } }).classes()
    expect(classes).toContain('px-6')
    expect(classes).not.toContain('px-2.5')
  })
})

describe('Input', () => {
  test('every input updates the model; attributes reach the field; focus and select are exposed', async () => {
    const wrapper = mount(Input, { props: { modelValue: 'Sales', id: 'server', placeholder: 'auto' }, attachTo: document.body })
    const field = wrapper.get('input').element as HTMLInputElement
    expect([field.value, field.id, field.placeholder, field.getAttribute('spellcheck')]).toEqual(['Sales', 'server', 'auto', 'false'])
    await wrapper.get('input').setValue('Sales ')
    expect(wrapper.emitted('update:modelValue')).toEqual([['Sales ']])
    ;(wrapper.vm as unknown as { focus(): void; select(): void }).focus()
    expect(document.activeElement).toBe(field)
    ;(wrapper.vm as unknown as { select(): void }).select()
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 6])
    wrapper.unmount()
  })
})

describe('GroupingProgress', () => {
  test.each([
    [0, 0, '0 / 0 values grouped', 'all values grouped', '0%'],
    [3, 7, '3 / 7 values grouped', '4 remaining', '43%'],
    [1, 8, '1 / 8 values grouped', '7 remaining', '13%'],
    [1234, 1234, '1,234 / 1,234 values grouped', 'all values grouped', '100%'],
  ])('%d of %d', (grouped, total, left, right, width) => {
    const wrapper = mount(GroupingProgress, { props: { grouped, total } })
    const spans = wrapper.findAll('div > div:first-child > span')
    expect(spans.map((s) => s.text().replace(/\s+/g, ' '))).toEqual([left, right])
    const bar = wrapper.get('[role="progressbar"]')
    expect([bar.attributes('aria-valuenow'), bar.attributes('aria-valuemax')]).toEqual([String(grouped), String(total)])
    expect((bar.element.firstElementChild as HTMLElement).style.width).toBe(width)
  })
})

describe('RunStatusBadge', () => {
  test.each<[RunStatus, string, string]>([
    ['inProgress', 'In progress', 'bg-accent'],
    ['applied', 'Applied', 'bg-success-soft'],
    ['partiallyApplied', 'Partially applied', 'bg-warning-soft'],
    ['rolledBack', 'Rolled back', 'bg-muted'],
    ['partiallyRolledBack', 'Partially rolled back', 'bg-warning-soft'],
    ['failed', 'Failed', 'bg-danger-soft'],
  ])('%s', (status, label, tone) => {
    const wrapper = mount(RunStatusBadge, { props: { status } })
    expect([wrapper.text(), wrapper.classes()]).toEqual([label, expect.arrayContaining([tone])])
  })
})

describe('Dialog', () => {
  test('Ctrl+Enter and Cmd+Enter inside emit confirm once each; Enter alone does not', async () => {
    const wrapper = mount(Dialog, {
      props: { open: true, title: 'Apply changes' },
      slots: { default: () => h('input', { id: 'inside' }) },
      attachTo: document.body,
    })
    await flushPromises()
    const field = document.getElementById('inside')!
    const press = (mods: KeyboardEventInit) => {
      const event = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...mods })
      field.dispatchEvent(event)
      return event.defaultPrevented
    }
    expect(press({})).toBe(false)
    expect(wrapper.emitted('confirm')).toBeUndefined()
    expect(press({ ctrlKey: true })).toBe(true)
    expect(press({ metaKey: true })).toBe(true)
    expect(wrapper.emitted('confirm')).toHaveLength(2)
    expect(document.querySelector('[role="dialog"]')?.textContent).toContain('Apply changes')
    wrapper.unmount()
  })

  test('the close button sets open to false', async () => {
    const wrapper = mount(Dialog, { props: { open: true, title: 'T' }, attachTo: document.body })
    await flushPromises()
    ;(document.querySelector('button[aria-label="Close"]') as HTMLButtonElement).click()
    await flushPromises()
    expect(wrapper.emitted('update:open')).toEqual([[false]])
    wrapper.unmount()
  })
})

describe('VirtualTable', () => {
  interface Item {
    name: string
    count: number
  }
  const column = createColumnHelper<Item>()

  function mountTable(count: number, emptyText?: string) {
    const Host = defineComponent({
      setup() {
        const data = shallowRef(Array.from({ length: count }, (_, i) => ({ name: `value ${i}`, count: i })))
        const table = useVueTable({
          get data() {
            return data.value
          },
          columns: [
            column.accessor('name', { header: 'Value' }),
            column.accessor('count', { header: 'Users', meta: { width: '90px', numeric: true } }),
          ],
          getCoreRowModel: getCoreRowModel(),
        })
        return () => h('div', { style: 'height: 340px' }, [h(VirtualTable, { table, emptyText })])
      },
    })
    return mount(Host, { attachTo: document.body })
  }

  test('draws only the rows in view plus 12 on each side', async () => {
    // happy-dom lays nothing out: the scroll area is 340 pixels high, ten rows of 34.
    for (const property of ['clientHeight', 'offsetHeight'] as const) {
      Object.defineProperty(HTMLElement.prototype, property, { configurable: true, get: () => 340 })
    }
    for (const property of ['clientWidth', 'offsetWidth'] as const) {
      Object.defineProperty(HTMLElement.prototype, property, { configurable: true, get: () => 800 })
    }
    try {
      const wrapper = mountTable(10_000)
      await nextTick()
      await flushPromises()
      const rows = wrapper.findAll('[role="rowgroup"] [role="row"]')
      expect(rows).toHaveLength(10 + 12)
      expect(rows[0]!.text()).toContain('value 0')
      expect(wrapper.get('[role="rowgroup"] > div').attributes('style')).toContain('height: 340000px')
      expect(wrapper.get('[role="row"]').attributes('style')).toContain('grid-template-columns: minmax(0,1fr) 90px')
      expect(wrapper.findAll('[role="columnheader"]').map((c) => c.text())).toEqual(['Value', 'Users'])
    } finally {
      for (const property of ['clientHeight', 'offsetHeight', 'clientWidth', 'offsetWidth']) {
        delete (HTMLElement.prototype as unknown as Record<string, unknown>)[property]
      }
    }
  })

  test.each([
    [undefined, 'No entries'],
    ['No values match the current filter', 'No values match the current filter'],
  ])('with no rows it shows the empty text (%s)', (emptyText, shown) => {
    const wrapper = mountTable(0, emptyText)
    expect(wrapper.get('[role="rowgroup"]').text()).toBe(shown)
  })
})
