// The plans page, the settings page with both themes (held across a start of the program on the
// same data folder, and "System" following the desktop's colour scheme), and the window's size,
// in the program that users start, with its built-in demo directory; and a tooltip that goes with
// the page it belongs to.

import { spawnSync } from 'node:child_process'
import { describe, expect, test } from 'vitest'
import type { WebElement } from 'selenium-webdriver'
import { call, connectDemo, panel, toast, useJourneys } from './journey'
import { waitFor, type Program } from './program'

const journeys = useJourneys()

/** The plan list's entry of the plan named `name`. */
const planEntry = (p: Program, name: string) =>
  waitFor(`the plan "${name}"`, () =>
    p.script<WebElement | null>(
      `return [...document.querySelectorAll('ul[aria-label="Plans"] > li')].find((li) => li.querySelector('.font-medium')?.textContent.trim() === arguments[0]) ?? null`,
      name,
    ),
  )
const activePlan = async (p: Program) => p.text(await p.css('ul[aria-label="Plans"] > li[aria-current="true"] .font-medium'))
const selectedPlan = async (p: Program) => p.text(await p.css('#plan-select option:checked'))

/** Types `name` into the open name dialog titled `title` and saves it with `how`. */
async function nameIt(p: Program, title: string, name: string, how: 'Save' | 'Enter' | 'Control+Enter'): Promise<void> {
  const dialog = await p.find('dialog', title)
  const field = await p.css('input[placeholder="Name"]', dialog)
  await field.clear()
  await field.sendKeys(name)
  if (how === 'Save') await p.click('button', 'Save', { within: dialog })
  else await p.press(how)
  await expect.poll(() => p.shows('dialog', title)).toBe(false)
}

const isDark = (p: Program) => p.script<boolean>("return document.documentElement.classList.contains('dark')")
const pressed = async (p: Program, theme: string) => (await p.find('button', theme)).getAttribute('aria-pressed')

/**
 * The windows that the display shows besides the program's main window: its tooltips, which GTK
 * shows as windows of their own. Each as "id width×height".
 */
function tooltipWindows(display: string): string[] {
  const tree = spawnSync('xwininfo', ['-root', '-children', '-display', display], { encoding: 'utf8' }).stdout
  const shown: string[] = []
  for (const [, id] of tree.matchAll(/^\s+(0x[0-9a-f]+) "Vexa Orrin"/gm)) {
    const info = spawnSync('xwininfo', ['-id', id!, '-display', display], { encoding: 'utf8' }).stdout
    const size = /Width: (\d+)\s+Height: (\d+)/.exec(info.replace(/\n\s*/g, ' '))
    if (/Map State: IsViewable/.test(info) && size && !(Number(size[1]) >= 1100 && Number(size[2]) >= 700)) {
      shown.push(`${id} ${size[1]}×${size[2]}`)
    }
  }
  return shown
}

describe('plans, settings and the window', () => {
  test('plans: a project with its first plan, then a plan made, opened, renamed and deleted', async () => {
    const p = await journeys.start()
    await p.at('/connect', 'Connect to Active Directory')
    await p.click('button', 'Continue offline (local plans only)')
    await p.at('/', 'Dashboard')
    await p.follow('Normalization plans', '/plans', 'Normalization plans')
    await p.find('heading', 'No project')

    await p.click('button', 'New project')
    await nameIt(p, 'New project', 'Berlin rollout', 'Save')
    await p.find('heading', 'Project: Berlin rollout')
    await expect.poll(() => activePlan(p)).toBe('Normalization plan')

    await p.click('button', 'New plan')
    await nameIt(p, 'New plan', 'Second plan', 'Control+Enter')
    await expect.poll(() => activePlan(p)).toBe('Second plan')
    await expect.poll(() => selectedPlan(p)).toBe('Second plan (0 groups)')
    await p.click('button', 'Open', { within: await planEntry(p, 'Normalization plan') })
    await expect.poll(() => activePlan(p)).toBe('Normalization plan')
    await expect.poll(() => selectedPlan(p)).toBe('Normalization plan (0 groups)')

    await p.click('button', 'Rename', { within: await planEntry(p, 'Second plan') })
    await nameIt(p, 'Rename plan', 'Renamed plan', 'Enter')
    await planEntry(p, 'Renamed plan')
    await p.click('button', 'Delete plan', { within: await planEntry(p, 'Renamed plan') })
    const confirm = await p.find('dialog', 'Delete plan?')
    await p.click('button', 'Delete plan', { within: confirm })
    await expect.poll(() => toast(p, 'Plan „Renamed plan" deleted')).toMatchObject({ role: 'status' })
    const projects = await call<{ id: string; name: string }[]>(p, 'list_projects')
    expect(projects.map((project) => project.name)).toEqual(['Berlin rollout'])
    const plans = await call<{ name: string }[]>(p, 'list_plans', { projectId: projects[0]!.id })
    expect(plans.map((plan) => plan.name)).toEqual(['Normalization plan'])
  })

  test('settings: the connection and the version; dark and light chosen, each held after a restart; "System" follows the desktop', async () => {
    let p = await journeys.start()
    await p.at('/connect', 'Connect to Active Directory')
    await p.click('button', 'Try with demo directory')
    await p.find('heading', 'Connected to MUSTER.TEST')
    await p.click('button', 'Continue')
    await p.at('/', 'Dashboard')
    await p.follow('Settings', '/settings', 'Settings')
    await expect.poll(async () => p.text(await panel(p, 'Connection'))).toContain('Status Connected to MUSTER.TEST Authenticated as MUSTER\\demo.admin')
    // The version comes from the shell's own query.
    await expect.poll(async () => p.text(await p.css('[data-testid="about-product"]'))).toBe('Vexa Orrin 0.1.0')
    expect(await isDark(p)).toBe(false)
    expect(await pressed(p, 'System')).toBe('true')

    for (const theme of ['Dark', 'Light'] as const) {
      await p.click('button', theme)
      await expect.poll(() => isDark(p)).toBe(theme === 'Dark')
      expect(await pressed(p, theme)).toBe('true')
      p = await journeys.restart(p)
      // The program starts on the connect page (the demo connection is not kept), already in the theme.
      await p.at('/connect', 'Connect to Active Directory')
      expect(await isDark(p)).toBe(theme === 'Dark')
      await p.click('button', 'Continue offline (local plans only)')
      await p.follow('Settings', '/settings', 'Settings')
      expect(await pressed(p, theme)).toBe('true')
      expect(await isDark(p)).toBe(theme === 'Dark')
    }

    // "System" on a desktop that asks for dark: the window's page follows it.
    await p.click('button', 'System')
    await expect.poll(() => p.script<string | null>("return localStorage.getItem('dql.theme')")).toBe('system')
    expect(await isDark(p)).toBe(false)
    const dark = await journeys.restart(p, { env: { GTK_THEME: 'Adwaita:dark' } })
    await dark.at('/connect', 'Connect to Active Directory')
    expect(await dark.script<boolean>("return matchMedia('(prefers-color-scheme: dark)').matches")).toBe(true)
    expect(await isDark(dark)).toBe(true)
  })

  test("the header's connection shows its tooltip under the pointer, and the tooltip goes when the connect page comes", async () => {
    const p = await journeys.start()
    await connectDemo(p)
    const display = journeys.display().name
    expect(tooltipWindows(display)).toEqual([])
    await p.driver.actions().move({ origin: await p.css('header button.rounded-full') }).perform()
    await waitFor('the tooltip of the connection', async () => tooltipWindows(display).length === 1, 10_000)
    await p.driver.actions().click().perform()
    await p.at('/connect', 'Connected to MUSTER.TEST')
    await waitFor('no tooltip left', async () => tooltipWindows(display).length === 0, 5_000)
  })

  test('the window opens centred at 1440×900, grows, and cannot be made smaller than 1100×700', async () => {
    const p = await journeys.start()
    await p.at('/connect', 'Connect to Active Directory')
    const inner = () => p.script<[number, number]>('return [window.innerWidth, window.innerHeight]')
    expect(await inner()).toEqual([1440, 900])
    // The display is 1920×1080 and has no window manager: the window's frame is its view.
    expect(await p.driver.manage().window().getRect()).toEqual({ x: 240, y: 90, width: 1440, height: 900 })
    await p.setWindowSize(1600, 1000)
    for (const [width, height] of [
      [800, 600],
      [1000, 900],
      [1300, 650],
    ] as const) {
      await p.driver.manage().window().setRect({ width, height })
      await expect.poll(inner).toEqual([Math.max(width, 1100), Math.max(height, 700)])
    }
  })
})
