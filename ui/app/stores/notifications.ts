// Toasts, and `guard`, which runs a user action and turns its failure into an error toast.

import { defineStore } from 'pinia'
import { ref } from 'vue'
import { errorMessage } from '~/lib/errors'

export type ToastTone = 'success' | 'info' | 'error'

export interface Toast {
  id: number
  tone: ToastTone
  title: string
  detail?: string
}

/**
 * The outcome of a guarded action. A page tells success from failure by `ok`, also for actions
 * that resolve to nothing: `value` is then undefined either way.
 */
export type GuardResult<T> = { ok: true; value: T } | { ok: false; error: unknown }

// Error toasts stay longer: they are read, not glanced at.
const lifetime: Record<ToastTone, number> = { success: 4000, info: 4000, error: 9000 }

export const useNotificationsStore = defineStore('notifications', () => {
  const toasts = ref<Toast[]>([])
  let nextId = 1

  function add(tone: ToastTone, title: string, detail?: string): number {
    const id = nextId++
    toasts.value.push(detail === undefined ? { id, tone, title } : { id, tone, title, detail })
    setTimeout(() => dismiss(id), lifetime[tone])
    return id
  }

  const success = (title: string, detail?: string) => add('success', title, detail)
  const info = (title: string, detail?: string) => add('info', title, detail)
  const error = (title: string, detail?: string) => add('error', title, detail)

  function dismiss(id: number): void {
    const index = toasts.value.findIndex((toast) => toast.id === id)
    if (index >= 0) toasts.value.splice(index, 1)
  }

  /** Runs `action`; a failure becomes an error toast titled `title` and never propagates. */
  async function guard<T>(action: () => Promise<T>, title = 'Action failed'): Promise<GuardResult<T>> {
    try {
      return { ok: true, value: await action() }
    } catch (failure) {
      error(title, errorMessage(failure))
      return { ok: false, error: failure }
    }
  }

  return { toasts, success, info, error, dismiss, guard }
})
