import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'

// The preference is read when the module loads: each case loads it afresh.
let systemDark = false
const changeListeners: (() => void)[] = []

beforeEach(() => {
  vi.resetModules()
  localStorage.clear()
  document.documentElement.className = ''
  changeListeners.length = 0
  vi.stubGlobal('matchMedia', (query: string) => ({
    get matches() {
      return query === '(prefers-color-scheme: dark)' && systemDark
    },
    addEventListener: (_: string, listener: () => void) => changeListeners.push(listener),
  }))
})
afterEach(() => vi.unstubAllGlobals())

async function start(stored: string | null, dark: boolean) {
  systemDark = dark
  if (stored !== null) localStorage.setItem('dql.theme', stored)
  const theme = await import('~/composables/useTheme')
  theme.startTheme()
  return theme
}

const isDark = () => document.documentElement.classList.contains('dark')

describe('the stored preference', () => {
  test.each<[string | null, boolean, boolean]>([
    [null, false, false],
    [null, true, true],
    ['system', false, false],
    ['system', true, true],
    ['light', true, false],
    ['dark', false, true],
    ['sepia', true, false],
    ['', true, false],
  ])('%j with a dark desktop: %s → dark: %s', async (stored, desktopDark, dark) => {
    await start(stored, desktopDark)
    expect(isDark()).toBe(dark)
  })
})

test('"system" follows a change of the desktop scheme', async () => {
  await start(null, false)
  systemDark = true
  changeListeners.forEach((listener) => listener())
  expect(isDark()).toBe(true)
})

test('assigning the preference switches at once and stores it', async () => {
  const { useTheme } = await start('sepia', true)
  const theme = useTheme()
  expect(theme.preference).toBe('sepia')
  theme.preference = 'dark'
  expect([isDark(), localStorage.getItem('dql.theme')]).toEqual([true, 'dark'])
  theme.preference = 'light'
  expect([isDark(), localStorage.getItem('dql.theme')]).toEqual([false, 'light'])
  theme.preference = 'system'
  expect([isDark(), localStorage.getItem('dql.theme')]).toEqual([true, 'system'])
})
