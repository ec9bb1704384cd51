// The frame in a real browser, served and answered by the real back end.

import { describe, expect, test } from 'vitest'
import { ORIGIN, type App } from './harness'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()

const stored = (a: App, key: string) => a.page.evaluate((k) => window.localStorage.getItem(k), key)

describe('start', () => {
  test('a first start on an empty data folder shows the connect page', async () => {
    const a = await open()
    await a.page.goto(`${ORIGIN}/`)
    await a.page.waitForURL(`${ORIGIN}/connect`)
    await a.page.getByRole('heading', { name: 'Connect to Active Directory' }).waitFor()
    await expect.poll(() => a.page.getByText('Vexa Orrin could not start').count()).toBe(0)
    await expect.poll(() => stored(a, 'dql.projectId')).toBeNull()
    await expect.poll(() => stored(a, 'dql.planId')).toBeNull()
    // The bare layout: no sidebar, no status bar.
    await expect.poll(() => a.page.getByText('AD disconnected').count()).toBe(0)
  })

  test('the connect page is made once, in its own layout: what is typed as soon as it shows stays', async () => {
    const a = await open()
    // Every form of the connect page that the start makes, and whether the frame was around it.
    await a.context.addInitScript(() => {
      const made: boolean[] = []
      ;(window as unknown as { __forms: boolean[] }).__forms = made
      let last: Element | null = null
      new MutationObserver(() => {
        const field = document.querySelector('#server')
        if (field === null || field === last) return
        last = field
        made.push(document.querySelector('aside') !== null)
      }).observe(document, { subtree: true, childList: true })
    })
    await a.page.goto(`${ORIGIN}/`)
    await a.page.locator('#server').fill('dc1.corp.example.test')
    await a.page.getByRole('heading', { name: 'Connect to Active Directory' }).waitFor()
    await a.quiet()
    await expect.poll(() => a.page.evaluate(() => (window as unknown as { __forms: boolean[] }).__forms)).toEqual([false])
    await expect.poll(() => a.page.locator('#server').inputValue()).toBe('dc1.corp.example.test')
  })

  test('after connecting the demo directory the frame says so, also after a reload', async () => {
    const a = await open()
    await a.page.goto(`${ORIGIN}/`)
    await a.page.getByRole('button', { name: 'Try with demo directory' }).click()
    await a.page.getByRole('heading', { name: /^Connected to / }).waitFor()
    await a.page.getByRole('button', { name: 'Continue', exact: true }).click()
    await a.page.waitForURL(`${ORIGIN}/`)

    const statusBar = a.page.locator('footer')
    await statusBar.getByText('DEMO directory – not your Active Directory').waitFor()
    await expect.poll(() => statusBar.getByText('● AD connected').count()).toBe(1)
    await a.page.getByText('Read the directory to list attributes.').waitFor()

    // Continue made a project named after the demo domain, with its first plan, and selected both.
    const domain = await a.page.evaluate(async () => {
      const host = (window as unknown as { __VEXA_HOST__: { invoke(c: string, a: object): Promise<unknown> } }).__VEXA_HOST__
      return ((await host.invoke('connection_status', {})) as { domain: string }).domain
    })
    await expect.poll(() => a.page.locator('#project-select option:checked').textContent()).toBe(domain)
    await expect.poll(() => a.page.locator('#plan-select option:checked').textContent()).toBe('Normalization plan (0 groups)')
    await expect.poll(() => stored(a, 'dql.projectId')).toMatch(/^[0-9a-f-]{36}$/)
    const projectId = await stored(a, 'dql.projectId')

    // A reload starts again from the stored selection; the back end still holds the connection.
    await a.page.reload()
    await statusBar.getByText('DEMO directory – not your Active Directory').waitFor()
    await expect.poll(() => a.page.url()).toBe(`${ORIGIN}/`)
    await expect.poll(() => a.page.locator('#project-select').inputValue()).toBe(projectId)
  })

  test('Undo in the header, Ctrl+Z, Ctrl+Y and Ctrl+Shift+Z step through the plan edits', async () => {
    const a = await open()
    await a.page.goto(`${ORIGIN}/`)
    await a.page.getByRole('button', { name: 'Try with demo directory' }).click()
    await a.page.getByRole('button', { name: 'Continue', exact: true }).click()
    await a.page.waitForURL(`${ORIGIN}/`)
    const undo = a.page.getByRole('button', { name: 'Undo' })
    const redo = a.page.getByRole('button', { name: 'Redo' })
    await expect.poll(async () => [await undo.isDisabled(), await redo.isDisabled()]).toEqual([true, true])

    // One group, made behind the page's back; a reload shows it in the frame. The selection is
    // stored once the stores have chosen the project and plan, which may be after the navigation.
    await a.page.waitForFunction(() => !!window.localStorage.getItem('dql.projectId') && !!window.localStorage.getItem('dql.planId'))
    await a.page.evaluate(async () => {
      const host = (window as unknown as { __VEXA_HOST__: { invoke(c: string, a: object): Promise<unknown> } }).__VEXA_HOST__
      const projectId = window.localStorage.getItem('dql.projectId')!
      const planId = window.localStorage.getItem('dql.planId')!
      await host.invoke('read_directory', { projectId })
      const overview = (await host.invoke('attribute_overview', { projectId, planId, attribute: 'department' })) as {
        values: { value: string }[]
      }
      const [target, source] = overview.values.map((v) => v.value)
      await host.invoke('create_group', { planId, draft: { attribute: 'department', sourceValues: [target, source], targetValue: target } })
    })
    await a.page.reload()

    // The frame after each step: the plan's group count in the selector, and the two buttons.
    const settled = async (groups: number, canUndo: boolean, canRedo: boolean) => {
      await a.page.locator('#plan-select option:checked', { hasText: `Normalization plan (${groups} groups)` }).waitFor({ state: 'attached' })
      await a.page.waitForFunction(
        ([u, r]) =>
          document.querySelector<HTMLButtonElement>('button[title^="Undo"]')!.disabled === !u &&
          document.querySelector<HTMLButtonElement>('button[title^="Redo"]')!.disabled === !r,
        [canUndo, canRedo] as const,
      )
    }
    await settled(1, true, false)
    await undo.click()
    await settled(0, false, true)
    await a.page.keyboard.press('Control+y')
    await settled(1, true, false)
    await a.page.keyboard.press('Control+z')
    await settled(0, false, true)
    await a.page.keyboard.press('Control+Shift+Z')
    await settled(1, true, false)
  })

  test('Ctrl+/ opens the keyboard shortcuts and Escape closes them', async () => {
    const a = await open()
    await a.page.goto(`${ORIGIN}/connect`)
    await a.page.getByRole('button', { name: 'Continue offline (local plans only)' }).click()
    await a.page.waitForURL(`${ORIGIN}/`)
    await a.page.getByText('● AD disconnected').waitFor()
    await expect.poll(() => a.page.getByRole('combobox', { name: 'Project' }).isDisabled()).toBe(true)

    await a.page.keyboard.press('Control+/')
    const dialog = a.page.getByRole('dialog', { name: 'Keyboard shortcuts' })
    await dialog.waitFor()
    await expect.poll(() => dialog.getByRole('listitem').count()).toBe(9)
    await a.page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
  })
})

describe('theme', () => {
  const cases: { stored: string | null; scheme: 'light' | 'dark'; dark: boolean }[] = [
    { stored: null, scheme: 'light', dark: false },
    { stored: null, scheme: 'dark', dark: true },
    { stored: 'system', scheme: 'dark', dark: true },
    { stored: 'dark', scheme: 'light', dark: true },
    { stored: 'light', scheme: 'dark', dark: false },
    { stored: 'sepia', scheme: 'dark', dark: false },
  ]

  test('the stored preference holds across a reload', async () => {
    const a = await open()
    await a.page.goto(`${ORIGIN}/connect`)
    await a.page.getByRole('heading', { name: 'Connect to Active Directory' }).waitFor()
    for (const c of cases) {
      await a.page.emulateMedia({ colorScheme: c.scheme })
      await a.page.evaluate((value) => {
        if (value === null) window.localStorage.removeItem('dql.theme')
        else window.localStorage.setItem('dql.theme', value)
      }, c.stored)
      await a.page.reload()
      await a.page.getByRole('heading', { name: 'Connect to Active Directory' }).waitFor()
      const dark = () => a.page.evaluate(() => document.documentElement.classList.contains('dark'))
      await expect.poll(async () => ({ ...c, dark: await dark() })).toEqual(c)
    }
  })

  test('"system" follows the desktop while the page is open', async () => {
    const a = await open({ colorScheme: 'light' })
    await a.page.goto(`${ORIGIN}/connect`)
    await a.page.getByRole('heading', { name: 'Connect to Active Directory' }).waitFor()
    const isDark = () => a.page.evaluate(() => document.documentElement.classList.contains('dark'))
    await expect.poll(isDark).toBe(false)
    await a.page.emulateMedia({ colorScheme: 'dark' })
    await a.page.waitForFunction(() => document.documentElement.classList.contains('dark'))
    await a.page.emulateMedia({ colorScheme: 'light' })
    await a.page.waitForFunction(() => !document.documentElement.classList.contains('dark'))
  })
})

describe('content security policy', () => {
  test('an unlisted inline script does not run, while the page keeps working', async () => {
    const a = await open()
    const response = await a.page.goto(`${ORIGIN}/connect`)
    const policy = response?.headers()['content-security-policy'] ?? ''
    expect(policy).toMatch(/script-src 'self'( 'sha256-[A-Za-z0-9+/]+=*')+/)
    await a.page.getByRole('heading', { name: 'Connect to Active Directory' }).waitFor()

    const ran = await a.page.evaluate(() => {
      const w = window as unknown as { __violations: string[]; __injectedRan?: boolean }
      w.__violations = []
      document.addEventListener('securitypolicyviolation', (e) => w.__violations.push(e.violatedDirective))
      const script = document.createElement('script')
      script.textContent = 'window.__injectedRan = true'
      document.body.appendChild(script)
      return w.__injectedRan === true
    })
    expect(ran).toBe(false)
    await a.page.waitForFunction(() => (window as unknown as { __violations: string[] }).__violations.length > 0)
    await expect.poll(() => a.page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)).toEqual([
      'script-src-elem',
    ])

    await a.page.getByRole('button', { name: 'Try with demo directory' }).click()
    await a.page.getByRole('heading', { name: /^Connected to / }).waitFor()
  })
})
