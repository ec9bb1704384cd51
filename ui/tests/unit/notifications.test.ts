import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { ApiException } from '~/lib/errors'
import { useNotificationsStore } from '~/stores/notifications'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
})
afterEach(() => vi.useRealTimers())

const shown = (store: ReturnType<typeof useNotificationsStore>) => store.toasts.map((t) => ({ ...t }))

describe('guard', () => {
  test('an action that succeeds with nothing is a success, and shows nothing', async () => {
    const store = useNotificationsStore()
    const result = await store.guard(async () => {})
    expect(result).toEqual({ ok: true, value: undefined })
    expect(store.toasts).toEqual([])
  })

  test('a result is handed back', async () => {
    const store = useNotificationsStore()
    expect(await store.guard(async () => 42)).toEqual({ ok: true, value: 42 })
  })

  test.each<[string, string | undefined, unknown, string]>([
    ['a command error, default title', undefined, new ApiException('notFound', 'Not found: plan'), 'Action failed'],
    ['a command error, own title', 'Could not delete plan', new ApiException('notFound', 'Not found: plan'), 'Could not delete plan'],
    ['a plain error', 'Undo failed', new Error('Not found: plan'), 'Undo failed'],
  ])('a failure (%s) is one error toast and does not propagate', async (_, title, failure, shownTitle) => {
    const store = useNotificationsStore()
    const result = await store.guard(() => Promise.reject(failure), title)
    expect(result.ok).toBe(false)
    expect(shown(store)).toEqual([{ id: 1, tone: 'error', title: shownTitle, detail: 'Not found: plan' }])
  })
})

describe('toasts', () => {
  test('ids count up from 1; tones and details are kept', () => {
    const store = useNotificationsStore()
    store.success('Directory read', '1,200 users loaded. Nothing was changed.')
    store.info('Plan „x" deleted')
    store.error('Could not save', 'Name must not be empty')
    expect(shown(store)).toEqual([
      { id: 1, tone: 'success', title: 'Directory read', detail: '1,200 users loaded. Nothing was changed.' },
      { id: 2, tone: 'info', title: 'Plan „x" deleted' },
      { id: 3, tone: 'error', title: 'Could not save', detail: 'Name must not be empty' },
    ])
  })

  test('success and info toasts go after 4 seconds, error toasts after 9', () => {
    const store = useNotificationsStore()
    store.success('s')
    store.info('i')
    store.error('e')
    const titles = () => store.toasts.map((t) => t.title)
    vi.advanceTimersByTime(3999)
    expect(titles()).toEqual(['s', 'i', 'e'])
    vi.advanceTimersByTime(1)
    expect(titles()).toEqual(['e'])
    vi.advanceTimersByTime(4999)
    expect(titles()).toEqual(['e'])
    vi.advanceTimersByTime(1)
    expect(titles()).toEqual([])
  })

  test('dismiss removes one toast; an unknown id does nothing', () => {
    const store = useNotificationsStore()
    store.info('a')
    store.info('b')
    store.dismiss(1)
    store.dismiss(99)
    expect(store.toasts.map((t) => t.title)).toEqual(['b'])
  })
})
