// Values as long as a directory may hold, and values with characters that are drawn as nothing or
// that reorder the text, in the program that users start, against the tests' slapd: a run that
// wrote a value of 2,000 characters and one holding a right-to-left override, then every table and
// dialog that shows them. Each keeps its columns' widths, cuts the long value with an ellipsis and
// shows it whole in its tooltip, and shows the override by its code point.

import { describe, expect, test } from 'vitest'
import type { Preview, Run } from '../../app/lib/types'
import { call, signIn, useJourneys } from './journey'
import type { Program } from './program'

const journeys = useJourneys({ users: 40 })

const LONG = 'Regional Operations and Customer Success '.repeat(49).slice(0, 2000).trimEnd()
// Drawn as it is, this reads "Dept Dept 3".
const OVERRIDE = 'Dept \u202e3 tpeD'
const OVERRIDE_SHOWN = 'Dept ‹U+202E›3 tpeD'

interface Shown {
  /** The element's text, as it is drawn (innerText). */
  text: string
  /** Its whole text is cut: the box that clips it is narrower than the text, with an ellipsis. */
  cut: boolean
  /** Its box ends within the row, table or dialog that holds it, and within the window. */
  inside: boolean
}

/**
 * Every value on show (in `scope`, a selector) whose tooltip is `whole`: its drawn text, whether
 * it is cut with an ellipsis and whether it stays inside what holds it.
 */
function valuesShown(p: Program, scope: string, whole: string): Promise<Shown[]> {
  return p.script<Shown[]>(
    `const [scope, whole] = arguments
     const found = []
     for (const root of document.querySelectorAll(scope)) {
       for (const element of root.querySelectorAll('[title]')) {
         if (element.title !== whole) continue
         let clip = element
         while (clip && getComputedStyle(clip).overflowX === 'visible') clip = clip.parentElement
         const style = clip ? getComputedStyle(clip) : null
         const cut = clip !== null && clip.scrollWidth > clip.clientWidth + 1 && style.textOverflow === 'ellipsis'
         const box = element.getBoundingClientRect()
         const holder = (element.closest('[role="row"], tr, [role="dialog"]') ?? root).getBoundingClientRect()
         const shown = clip ? clip.getBoundingClientRect() : box
         found.push({
           text: element.innerText,
           cut,
           inside: shown.right <= holder.right + 1 && shown.right <= window.innerWidth && shown.left >= holder.left - 1,
         })
       }
     }
     return found`,
    scope,
    whole,
  )
}

const longCut: Shown = { text: LONG, cut: true, inside: true }

describe('long values and hidden characters', () => {
  test('every table and dialog keeps its columns, cuts a long value with its whole text as tooltip, and shows an override', async () => {
    const servers = journeys.servers()
    const p = await journeys.start({ trustedCa: servers.value('CA_FILE') })
    await p.setWindowSize(1440, 900)
    await signIn(p, servers, 'LDAPS (636)')
    await p.click('button', 'Read directory')
    await p.find('link', /^Department \d/, { ms: 60_000 })

    // Written by a run: "Human Resources" becomes the long value, "sales" the override; then a
    // second plan that would change the long value again, and the directory read again.
    const projectId = await p.script<string>('return localStorage.getItem("dql.projectId")')
    const planId = await p.script<string>('return localStorage.getItem("dql.planId")')
    await call(p, 'create_group', { planId, draft: { attribute: 'department', sourceValues: ['Human Resources'], targetValue: LONG } })
    await call(p, 'create_group', { planId, draft: { attribute: 'department', sourceValues: ['sales'], targetValue: OVERRIDE } })
    const preview = await call<Preview>(p, 'preview_plan', { planId })
    const run = await call<Run>(p, 'apply_plan', {
      planId,
      fingerprint: preview.fingerprint,
      confirmation: preview.summary.requiresTypedConfirmation ? 'APPLY' : null,
    })
    expect(run.counts.applied).toBe(preview.summary.totalChanges)
    expect([...servers.valuesOf('department').values()].flat()).toContain(LONG)
    const second = await call<{ id: string }>(p, 'create_plan', { projectId, name: 'Shorter names' })
    await call(p, 'create_group', { planId: second.id, draft: { attribute: 'department', sourceValues: [LONG], targetValue: 'Operations' } })
    await call(p, 'read_directory', { projectId })

    // The run's changes and its audit log.
    await p.driver.navigate().to(new URL(`/history/${run.id}`, await p.driver.getCurrentUrl()).href)
    await p.at(`/history/${run.id}`, `Run #${run.id}`)
    await expect.poll(() => valuesShown(p, 'main [role="rowgroup"]', LONG).then((found) => found[0])).toEqual(longCut)
    expect((await valuesShown(p, 'main [role="rowgroup"]', OVERRIDE_SHOWN))[0]).toMatchObject({ text: OVERRIDE_SHOWN, inside: true })

    await p.click('tab', /^Audit log \(\d+\)$/)
    await p.find('row', /Regional Operations/)
    const audit = await p.script<{ tableWidth: number; panelWidth: number; headers: Record<string, [number, number]>; panelRight: number; executedByLines: number[] }>(
      `const panel = document.querySelector('main [role="tabpanel"]')
       const table = panel.querySelector('table')
       const headers = Object.fromEntries([...table.querySelectorAll('th')].map((th) => {
         const r = th.getBoundingClientRect()
         return [th.textContent.trim(), [Math.round(r.left), Math.round(r.width)]]
       }))
       const column = [...table.querySelectorAll('th')].findIndex((th) => th.textContent.trim() === 'Executed by')
       // The lines that the identity's text is drawn on.
       const executedByLines = [...table.querySelectorAll('tbody tr')].map((tr) => {
         const tops = new Set()
         const walker = document.createTreeWalker(tr.children[column], NodeFilter.SHOW_TEXT)
         for (let node = walker.nextNode(); node; node = walker.nextNode()) {
           const range = document.createRange()
           range.selectNodeContents(node)
           for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top))
         }
         return tops.size
       })
       return { tableWidth: table.scrollWidth, panelWidth: panel.clientWidth, headers, panelRight: Math.round(panel.getBoundingClientRect().right), executedByLines }`,
    )
    // The table is as wide as its panel: "Result" is in view without scrolling.
    expect(audit.tableWidth).toBeLessThanOrEqual(audit.panelWidth)
    const [resultLeft, resultWidth] = audit.headers.Result!
    expect(resultLeft + resultWidth).toBeLessThanOrEqual(audit.panelRight)
    // The DN keeps room for more than its first letters, and at most 320 px besides its padding.
    const [, dnWidth] = audit.headers['Object (DN)']!
    expect(dnWidth).toBeGreaterThanOrEqual(200)
    expect(dnWidth).toBeLessThanOrEqual(320 + 24 + 80)
    expect(new Set(audit.executedByLines)).toEqual(new Set([1]))
    expect((await valuesShown(p, 'main [role="tabpanel"] tbody', LONG))[0]).toEqual(longCut)
    expect((await valuesShown(p, 'main [role="tabpanel"] tbody', OVERRIDE_SHOWN))[0]).toMatchObject({ text: OVERRIDE_SHOWN, inside: true })

    // The values table and the users dialog of the long value.
    await p.follow(/^Department \d/, '/attributes/department', 'Department')
    await expect.poll(() => valuesShown(p, 'main [role="rowgroup"]', LONG).then((found) => found[0])).toEqual(longCut)
    expect((await valuesShown(p, 'main [role="rowgroup"]', OVERRIDE_SHOWN))[0]).toMatchObject({ text: OVERRIDE_SHOWN, inside: true })
    await p.click('checkbox', `Select ${LONG}`)
    await p.click('button', 'show users')
    await p.find('dialog', 'Users with 1 selected value(s)', { partial: true })
    const rows = () => p.script<number>('return document.querySelectorAll(\'[role="dialog"] [role="row"]\').length')
    await expect.poll(rows).toBeGreaterThan(2)
    await expect.poll(() => valuesShown(p, '[role="dialog"]', LONG).then((found) => found.length > 0 && found.every((v) => v.cut && v.inside))).toBe(true)
    // The dialog stays put while its filter shortens the list.
    const place = () => p.script<number[]>('const r = document.querySelector(\'[role="dialog"]\').getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round)')
    const before = await place()
    expect(before[2]).toBe(760)
    await p.type('[aria-label="Filter users"]', 'zzz-nobody')
    await expect.poll(rows).toBe(1)
    expect(await place()).toEqual(before)
    await p.press('Escape')

    // The review of the second plan, whose changes start from the long value.
    await p.script('localStorage.setItem("dql.planId", arguments[0])', second.id)
    await p.driver.navigate().refresh()
    await p.follow('Review & apply', '/preview', 'Normalization preview')
    await expect.poll(() => valuesShown(p, 'main [role="rowgroup"]', LONG).then((found) => found[0])).toEqual(longCut)
  })
})
