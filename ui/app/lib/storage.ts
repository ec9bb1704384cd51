// The front end's local storage: the only data it keeps between starts, three plain texts.

export const THEME_KEY = 'dql.theme'
export const PROJECT_ID_KEY = 'dql.projectId'
export const PLAN_ID_KEY = 'dql.planId'

function storage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage
  } catch {
    return null // storage switched off: the front end then starts fresh every time
  }
}

/** The text stored under `key`, or null when there is none. */
export function readStored(key: string): string | null {
  return storage()?.getItem(key) ?? null
}

/** A stored id: null when there is none or it is empty. */
export function readStoredId(key: string): string | null {
  const value = readStored(key)
  return value === '' ? null : value
}

/** Stores `value` under `key`; a null or empty value removes the key instead. */
export function writeStored(key: string, value: string | null | undefined): void {
  const store = storage()
  if (!store) return
  if (value === null || value === undefined || value === '') store.removeItem(key)
  else store.setItem(key, value)
}
