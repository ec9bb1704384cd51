// What a person sees in the program's window at its smallest size (1100×700), in the light and
// the dark theme, signed in to the tests' slapd (which names the signed-in identity as a long DN),
// with a plan, its preview and a run that was applied and rolled back: no text that the pages
// hold is cut or pushed out of its box, and the dark theme draws no white check boxes. Then what
// a user meets on the way: a long project name, the age of the snapshot, a project without a plan.
//
// One program for the file: the cases run in order, the first signs in and reads the directory.
//
// A text counts as cut when a box between it and the element it belongs to clips it (its scroll
// width beyond its width), when it reaches past that element or past anything that clips it (a
// scroll area, the window), when a field is narrower than its placeholder, or when a drop-down
// is narrower than its chosen entry needs.

import { spawnSync } from 'node:child_process'
import { join } from 'node:path'
import { By, type WebElement } from 'selenium-webdriver'
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest'
import { DirectoryServers } from '../browser/directory-servers'
import { decodePng } from './png'
import { Display, Program, waitFor } from './program'

let servers: DirectoryServers
let display: Display
let program: Program
let runId = 0

const WIDTH = 1100
const HEIGHT = 700

/** A back-end command called from the page, through the host bridge that the front end uses. */
function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return program.driver.executeAsyncScript(
    `const [cmd, args, done] = arguments
     window.__VEXA_HOST__.invoke(cmd, args).then((value) => done({ value }), (error) => done({ error: String(error?.message ?? JSON.stringify(error)) }))`,
    cmd,
    args,
  ).then((reply) => {
    const { value, error } = reply as { value?: T; error?: string }
    if (error !== undefined) throw new Error(`${cmd}: ${error}`)
    return value as T
  })
}

beforeAll(async () => {
  servers = DirectoryServers.start(40)
  display = await Display.start()
  program = await Program.start(display, { trustedCa: servers.value('CA_FILE') })
  await program.setWindowSize(WIDTH, HEIGHT)
  await program.driver.manage().window().setRect({ x: 0, y: 0 })
}, 180_000)
afterAll(async () => {
  await program?.close()
  display?.stop()
  servers?.stop()
})
afterEach(async (context) => {
  if (context.task.result?.state === 'fail') {
    process.stdout.write(`page at the failure: ${await program.path().catch(() => '?')}\n` +
      `the program's output: ${program.output().slice(-2000) || '(nothing)'}\n`)
  }
})

interface Target {
  /** What the text is, as a failure names it. */
  what: string
  /** The elements whose texts are checked (each must be there). */
  selector: string
  /** Whether a text may be cut where its whole text is the hover title of what cuts it. */
  titled?: boolean
}

// The page-side check of the header: every element that a target's selector finds, with the
// faults of its texts (none: the empty list). The first line of a failure names the target.
const CUT_TEXTS = `
  const [targets] = arguments
  const faults = []
  const tolerance = 1
  const clipsX = (element) => getComputedStyle(element).overflowX !== 'visible'
  const canvas = document.createElement('canvas').getContext('2d')
  const textWidth = (text, style) => {
    canvas.font = [style.fontStyle, style.fontWeight, style.fontSize, style.fontFamily].join(' ')
    return canvas.measureText(text).width
  }
  const contentWidth = (element) => {
    const style = getComputedStyle(element)
    return element.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
  }
  const squeeze = (text) => text.replace(/\\s+/g, ' ').trim()
  for (const { what, selector, titled } of targets) {
    const elements = [...document.querySelectorAll(selector)]
    if (elements.length === 0) faults.push(what + ': not on the page (' + selector + ')')
    for (const element of elements) {
      const name = what + ' "' + squeeze(element.innerText ?? element.value ?? '').slice(0, 80) + '"'
      if (element instanceof HTMLInputElement) {
        const style = getComputedStyle(element)
        const shown = element.value || element.placeholder
        const needed = textWidth(shown, style)
        if (needed > contentWidth(element) + tolerance) {
          faults.push(name + ': "' + shown + '" needs ' + Math.ceil(needed) + ' px, the field shows ' + contentWidth(element) + ' px')
        }
        continue
      }
      if (element instanceof HTMLSelectElement) {
        // The width that the drop-down takes when it shows its chosen entry alone, as it is drawn.
        const probe = element.cloneNode(false)
        const chosen = element.selectedOptions[0]
        if (chosen) probe.append(chosen.cloneNode(true))
        probe.style.width = 'max-content'
        probe.style.position = 'fixed'
        probe.style.visibility = 'hidden'
        probe.removeAttribute('id')
        element.parentElement.append(probe)
        const needed = probe.getBoundingClientRect().width
        probe.remove()
        const has = element.getBoundingClientRect().width
        if (needed > has + tolerance) {
          faults.push(name + ': its entry needs ' + Math.ceil(needed) + ' px, the drop-down is ' + Math.floor(has) + ' px wide')
        }
        // Where the style sheet keeps the arrow's room as padding, the entry's text must fit within it.
        const text = chosen ? textWidth(chosen.text, getComputedStyle(element)) : 0
        if (text > contentWidth(element) + tolerance) {
          faults.push(name + ': "' + chosen.text + '" needs ' + Math.ceil(text) + ' px, the drop-down shows ' + contentWidth(element) + ' px')
        }
        continue
      }
      const box = element.getBoundingClientRect()
      // What may show of it: the window and every box around it that clips.
      let left = Math.max(0, box.left)
      let right = Math.min(window.innerWidth, box.right)
      for (let outer = element.parentElement; outer; outer = outer.parentElement) {
        if (!clipsX(outer)) continue
        const rect = outer.getBoundingClientRect()
        left = Math.max(left, rect.left + outer.clientLeft)
        right = Math.min(right, rect.left + outer.clientLeft + outer.clientWidth)
      }
      if (right - left < box.width - tolerance) {
        faults.push(name + ': ' + Math.round(box.width) + ' px wide, ' + Math.round(Math.max(0, right - left)) + ' px of it in view')
      }
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT)
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent.trim()) continue
        const text = '"' + squeeze(node.textContent).slice(0, 60) + '"'
        let clipped = null
        let title = null
        for (let inner = node.parentElement; inner && inner !== element.parentElement; inner = inner.parentElement) {
          title ??= inner.title?.includes(node.textContent.trim()) ? inner.title : null
          if (clipsX(inner) && inner.scrollWidth > inner.clientWidth + tolerance) {
            clipped = inner.scrollWidth + ' px in a box of ' + inner.clientWidth
            break
          }
        }
        if (clipped && titled && title) continue
        if (clipped) {
          faults.push(name + ': ' + text + ' is cut (' + clipped + ')')
          continue
        }
        // Its place: what may show of the element, and within that the nearest box drawn around it
        // (a border or a background), such as a warning box or a badge.
        let [from, to] = [left, right]
        for (let inner = node.parentElement; inner && inner !== element.parentElement; inner = inner.parentElement) {
          const style = getComputedStyle(inner)
          const drawn = parseFloat(style.borderLeftWidth) > 0 || !/^(transparent|rgba\(0, 0, 0, 0\))$/.test(style.backgroundColor)
          if (!drawn) continue
          const rect = inner.getBoundingClientRect()
          from = Math.max(from, rect.left)
          to = Math.min(to, rect.right)
          break
        }
        const range = document.createRange()
        range.selectNodeContents(node)
        for (const rect of range.getClientRects()) {
          if (rect.width === 0) continue
          if (rect.left < from - tolerance || rect.right > to + tolerance) {
            faults.push(name + ': ' + text + ' reaches from ' + Math.round(rect.left) + ' to ' + Math.round(rect.right) +
              ' px, its place is ' + Math.round(from) + ' to ' + Math.round(to))
            break
          }
        }
      }
    }
  }
  return faults
`

/** The faults of the targets' texts on the page as it is now; waits until there are none, or gives them. */
async function cutTexts(targets: Target[]): Promise<string[]> {
  let faults: string[] = []
  await waitFor('texts that are whole', async () => {
    faults = await program.script<string[]>(CUT_TEXTS, targets)
    return faults.length === 0
  }, 5_000).catch(() => {})
  return faults
}

const panels = 'main section'
const planSelector: Target = { what: 'the plan selector', selector: '#plan-select' }
// The signed-in name may give way to the domain, cut, with its whole text as its title.
const pill: Target = { what: "the header's connection", selector: 'header button[title*=" · "]', titled: true }

/** Fails with the faults of the targets' texts, when there are any. */
async function expectWhole(targets: Target[]) {
  // Soft: a journey tells every cut text on its way, not only the first.
  const faults = await cutTexts(targets)
  expect.soft(faults, `cut texts:\n${faults.join('\n')}\n`).toEqual([])
}

type Colour = [number, number, number]

/**
 * The colour that covers most of the element's inside (its edge of 3 px left out), as the window
 * drew it: read from a screenshot of the window (the service's screenshots of single elements
 * come out black here; those of the window are right while it stands at the display's origin).
 */
async function drawnColour(element: WebElement): Promise<Colour> {
  const box = () =>
    program.script<number[]>(
      'const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round)',
      element,
    )
  // The element's place before and after the screenshot: a page that is still laying itself out
  // (a panel showing up above it) would have it drawn elsewhere than where it is measured.
  const { shot, place } = await waitFor('the element at the same place around a screenshot', async () => {
    const before = await box()
    const shot = decodePng(Buffer.from(await program.driver.takeScreenshot(), 'base64'))
    const after = await box()
    return before.join() === after.join() ? { shot, place: after } : null
  })
  const [left, top, width, height] = place as [number, number, number, number]
  const counts = new Map<string, number>()
  for (let y = top + 3; y < top + height - 3; y++)
    for (let x = left + 3; x < left + width - 3; x++) {
      const key = shot.at(x, y).join(',')
      counts.set(key, (counts.get(key) ?? 0) + 1)
    }
  const [most] = [...counts].sort((a, b) => b[1] - a[1])[0]!
  return most.split(',').map(Number) as Colour
}

const distance = (a: Colour, b: Colour) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2])
const lightness = ([r, g, b]: Colour) => (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255
const PRIMARY: Record<'light' | 'dark', Colour> = { light: [0x08, 0x85, 0x5a], dark: [0x2b, 0xc4, 0x8a] }

/** Goes to `label` of the sidebar's navigation and waits for the page's heading. */
async function navigate(label: string, path: string, heading: string) {
  await program.click('link', label, { within: await program.css('aside') })
  await program.at(path, heading)
}

describe('the connect page and the signed-in identity', () => {
  test('at start the product name has the focus without a field\'s ring, the card stays put at the first click, and the DN shows whole', async () => {
    const p = program
    await p.at('/connect', 'Connect to Active Directory')
    const focus = () =>
      p.script<{ focused: string; outline: string }>(
        'const a = document.activeElement; return { focused: a.tagName + " " + a.textContent.trim(), outline: getComputedStyle(a).outlineStyle }',
      )
    await expect.poll(() => focus().then((f) => f.focused)).toBe('H1 Vexa Orrin')
    expect.soft(await focus()).toEqual({ focused: 'H1 Vexa Orrin', outline: 'none' })
    const card = () => p.script<number[]>('const r = document.querySelector("main > div").getBoundingClientRect(); return [r.left, r.top, r.width]')
    const before = await card()
    await (await p.css('#server')).click()
    await waitFor('the field to have the focus', () => p.script<boolean>('return document.activeElement?.id === "server"'))
    expect.soft(await card()).toEqual(before)

    await p.type('#server', 'localhost')
    await p.type('#port', servers.value('LDAPS_PORT'))
    await p.type('#domain', '')
    await p.type('#username', servers.value('USER_DN'))
    await p.type('#password', servers.value('USER_PASSWORD'))
    await p.click('button', 'Connect')
    await p.find('heading', 'Connected to CORP.EXAMPLE.TEST', { ms: 60_000 })
    await expect.poll(() => p.text()).toContain('Authenticated as dn:cn=Alice Example,cn=Users,dc=corp')
    await expectWhole([{ what: 'the connected view', selector: panels }])
    await p.click('button', 'Continue')
    await p.at('/', 'Dashboard')
    await p.click('button', 'Read directory')
    await p.find('link', /^Department \d/, { ms: 60_000 })
  })
})

describe('with a plan, its preview and a run', () => {
  beforeAll(async () => {
    // Two groups of Department, one of them with a target as long as real department names are;
    // the plan applied and rolled back, then the directory read again.
    const [projectId, planId] = await program.script<[string, string]>(
      'return [localStorage.getItem("dql.projectId"), localStorage.getItem("dql.planId")]',
    )
    await call('create_group', { planId, draft: { attribute: 'department', sourceValues: ['Human Resources'], targetValue: 'Personalabteilung' } })
    await call('create_group', { planId, draft: { attribute: 'department', sourceValues: ['sales'], targetValue: 'Sales' } })
    const preview = await call<{ fingerprint: string; summary: { requiresTypedConfirmation: boolean } }>('preview_plan', { planId })
    const run = await call<{ id: number }>('apply_plan', {
      planId,
      fingerprint: preview.fingerprint,
      confirmation: preview.summary.requiresTypedConfirmation ? 'APPLY' : null,
    })
    runId = run.id
    await call('rollback_run', { runId })
    await call('read_directory', { projectId })
  }, 120_000)

  describe.each(['light', 'dark'] as const)('at 1100×700 in the %s theme', (theme) => {
    beforeAll(async () => {
      await program.script('localStorage.setItem("dql.theme", arguments[0])', theme)
      await program.driver.navigate().refresh()
      await navigate('Dashboard', '/', 'Dashboard')
      await waitFor(`the ${theme} theme`, () => program.script<boolean>('return document.documentElement.classList.contains("dark") === arguments[0]', theme === 'dark'))
    })

    test('the dashboard, the side bar and the header', async () => {
      // Once the panels hold what they load: the pending changes and the last run.
      await program.find('button', 'Open run')
      await expect.poll(() => program.text()).toMatch(/Pending changes \d+/i)
      await expectWhole([planSelector, pill, { what: "the dashboard's panels", selector: panels }])
    })

    test('the grouping page: group summaries, target badges and the search field', async () => {
      await program.click('link', /^Department \d/)
      await program.at('/attributes/department', 'Department')
      await program.find('row', /Personalabteilung/)
      await expectWhole([
        { what: 'a group', selector: 'main li[data-group-id]' },
        { what: 'a value', selector: 'main [role="rowgroup"] [role="row"]' },
        { what: 'the search field', selector: 'main input[aria-label="Search values"]' },
      ])
    })

    test("check boxes: the theme's surface when unticked, its primary colour when ticked", async () => {
      await program.click('link', /^Department \d/)
      await program.at('/attributes/department', 'Department')
      const box = await program.find('checkbox', 'Select Marketing')
      const unticked = await drawnColour(box)
      if (theme === 'dark') expect.soft(lightness(unticked), `an unticked box drawn in ${unticked}`).toBeLessThan(0.3)
      else expect.soft(lightness(unticked), `an unticked box drawn in ${unticked}`).toBeGreaterThan(0.8)
      await box.click()
      await waitFor('the box ticked', () => box.isSelected())
      const ticked = await drawnColour(box)
      expect.soft(distance(ticked, PRIMARY[theme]), `a ticked box drawn in ${ticked}`).toBeLessThan(40)
      await box.click()
      await waitFor('the box unticked', async () => !(await box.isSelected()))
    })

    test('the review page: drop-downs drawn as the fields beside them; the apply dialog', async () => {
      await navigate('Review & apply', '/preview', 'Normalization preview')
      await expect.poll(() => program.text()).toMatch(/Showing \d+ of \d+ changes/)
      // Both sampled again until they agree: a screenshot taken while the page was still drawing
      // its filters once caught the field in the page's background.
      for (const name of ['Group', 'Container']) {
        let seen = ''
        const agree = await waitFor(`the drop-down "${name}" drawn as the fields`, async () => {
          const field = await drawnColour(await program.css('main input[aria-label="Old value"]'))
          const choice = await drawnColour(await program.find('combobox', name))
          seen = `drawn in ${choice}, the fields in ${field}`
          return distance(choice, field) < 12
        }, 10_000).catch(() => false)
        expect.soft(agree, `the drop-down "${name}" ${seen}`).toBe(true)
      }
      await program.click('button', /^Apply \d+ changes$/)
      const dialog = await program.find('dialog', 'Apply changes to Active Directory', { partial: true })
      await expect.poll(() => program.text(dialog)).toContain('You are about to modify CORP.EXAMPLE.TEST as dn:cn=Alice Example')
      await expectWhole([{ what: 'the apply dialog', selector: '[role="dialog"]' }])
      await program.click('button', 'Cancel', { within: dialog })
      await waitFor('the dialog to close', async () => !(await program.shows('dialog', 'Apply changes to Active Directory', { partial: true })))
    })

    test('the run: its changes and its audit log', async () => {
      await navigate('History & audit', '/history', 'History & audit')
      await expectWhole([{ what: 'the run list', selector: 'main tbody tr' }])
      await (await (await program.find('row', new RegExp(`^#${runId} `))).findElement(By.css('td'))).click()
      await program.at(`/history/${runId}`, `Run #${runId}`)
      await program.find('row', /Personalabteilung/)
      await expectWhole([{ what: 'a change', selector: 'main [role="rowgroup"] [role="row"]' }])
      await program.click('tab', /^Audit log \(\d+\)$/)
      await program.find('row', /rollback/i)
      // The DN is cut at its column's width, its whole text its title; the other texts are whole.
      await expectWhole([{ what: 'an audit entry', selector: 'main [role="tabpanel"] tr', titled: true }])
    })
  })
})

describe('what a user meets on the way', () => {
  test('at 1100×700: a long project name leaves the plan name whole in the header; the review filters show their placeholders', async () => {
    await program.setWindowSize(WIDTH, HEIGHT)
    const [project] = await call<{ id: string; connection: unknown }[]>('list_projects')
    const name = `Directory clean-up of the regional offices, second half of the year, ${'with all subsidiaries '.repeat(4)}`.trim()
    await call('update_project', { id: project!.id, name, connection: project!.connection })
    await program.driver.navigate().refresh()
    await navigate('Dashboard', '/', 'Dashboard')
    await program.find('button', 'Open run')
    // The plan's name is whole; the project's may be cut, its whole name its title.
    await expectWhole([
      { what: 'the plan in the header', selector: 'header > div:first-child > span:last-child' },
      { what: 'the project in the header', selector: 'header > div:first-child > span:first-child', titled: true },
    ])
    await navigate('Review & apply', '/preview', 'Normalization preview')
    await expect.poll(() => program.text()).toMatch(/Showing \d+ of \d+ changes/)
    await expectWhole([{ what: 'a filter of the review', selector: 'main input[aria-label]' }])
  })

  // The age of the newest snapshot, written into the program's database as if it had been read
  // that long ago: the status bar and the dashboard say the same of it, the dashboard on one line.
  test.each([
    { what: '8 minutes', ago: 8 * 60_000 + 10_000, shown: () => '8 minutes ago' },
    {
      what: 'three days',
      ago: 3 * 24 * 3_600_000,
      shown: (takenAt: string) =>
        new Date(takenAt).toLocaleString(undefined, { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' }),
    },
  ])('at 1440×900: a snapshot read $what ago reads so in the status bar and on the dashboard, on one line', async ({ ago, shown }) => {
    await program.setWindowSize(1440, 900)
    const database = join(program.dataHome, 'app.vexa.orrin', 'vexa-orrin.db')
    const takenAt = new Date(Date.now() - ago).toISOString()
    const done = spawnSync('sqlite3', ['-bail', database], {
      input: `PRAGMA busy_timeout = 5000; UPDATE snapshots SET taken_at = '${takenAt}' WHERE id = (SELECT MAX(id) FROM snapshots);`,
      encoding: 'utf8',
    })
    expect(done.status, done.stderr).toBe(0)
    await program.driver.navigate().refresh()
    await navigate('Dashboard', '/', 'Dashboard')
    // The page's own time zone and locale give the date's text.
    const expected = await program.script<string>(`return (${shown.toString()})(arguments[0])`, takenAt)
    const age = () =>
      program.script<{ bar: string; dashboard: string; lines: number }>(
        `const label = [...document.querySelectorAll('main div.uppercase')].find((d) => d.textContent.trim() === 'Last read')
         const value = label.nextElementSibling
         const range = document.createRange()
         range.selectNodeContents(value)
         const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size
         const bar = [...document.querySelectorAll('footer span')].map((s) => s.textContent).find((t) => t.startsWith('Snapshot:'))
         return { bar: bar.replace(/^.* · /, ''), dashboard: value.textContent.trim(), lines }`,
      )
    await expect.poll(age).toEqual({ bar: expected, dashboard: expected, lines: 1 })
  })

  test('the attribute page with a snapshot but no plan says what to do', async () => {
    await program.setWindowSize(WIDTH, HEIGHT)
    const planId = await program.script<string>('return localStorage.getItem("dql.planId")')
    await call('delete_plan', { planId })
    await program.driver.navigate().refresh()
    await navigate('Dashboard', '/', 'Dashboard')
    await program.click('link', /^Department \d/)
    await program.at('/attributes/department')
    await expect.poll(async () => program.text(await program.css('main'))).toBe(
      'No normalization plan is selected. Values are grouped in a plan. Go to normalization plans',
    )
    await program.click('button', 'Go to normalization plans')
    await program.at('/plans', 'Normalization plans')
  })
})
