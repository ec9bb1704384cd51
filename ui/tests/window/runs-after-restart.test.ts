// What the run page says of a run when the program is started again, in the program that users
// start: an undo that the end of the program cut off part of the way (against the tests' slapd,
// held with SIGSTOP while the program is killed, so that the undo is under way whatever the
// machine's speed), and a run made on the demo directory of an earlier start.

import { describe, expect, test } from 'vitest'
import type { AttributeOverview, Preview, Run } from '../../app/lib/types'
import { EARLIER_DEMO_TEXT } from '../../app/lib/runs'
import { call, connectDemo, signIn, squeeze, stats, useJourneys } from './journey'
import { waitFor, type Program } from './program'

// 1,200 generated users: 200 of each of six departments; with Bob, 201 spelled "sales".
const journeys = useJourneys({ users: 1200 })
const CHANGES = 201

/** The page of the newest run, `runId`, opened from the history. */
async function openRun(p: Program, runId: number): Promise<void> {
  await p.follow('History & audit', '/history', 'History & audit')
  await p.clickOn(await p.css('main tbody tr td'))
  await p.at(`/history/${runId}`, `Run #${runId}`)
}

const banner = async (p: Program) =>
  squeeze(await p.script<string | null>('return document.querySelector(\'main section[aria-label="Cut-off run"]\')?.innerText ?? null'))

describe('the run page after a restart', () => {
  test('an undo cut off by the end of the program: the page says that its last undo stopped before its end', async () => {
    const servers = journeys.servers()
    const p = await journeys.start({ trustedCa: servers.value('CA_FILE') })
    await signIn(p, servers, 'LDAPS (636)')
    await p.click('button', 'Read directory')
    await p.find('button', 'Read again', { ms: 60_000 })
    const planId = await p.script<string>('return localStorage.getItem("dql.planId")')
    await call(p, 'create_group', { planId, draft: { attribute: 'department', sourceValues: ['sales'], targetValue: 'Sales' } })
    const preview = await call<Preview>(p, 'preview_plan', { planId })
    const run = await call<Run>(p, 'apply_plan', { planId, fingerprint: preview.fingerprint, confirmation: 'APPLY' })
    expect(run.counts.applied).toBe(CHANGES)

    // The undo, held by slapd after its first changes, and the program killed meanwhile.
    await openRun(p, run.id)
    await p.click('button', 'Undo run')
    const dialog = await p.find('dialog', `Undo run #${run.id}`)
    await p.click('button', 'Undo run', { within: dialog })
    const done = async () => Number(/Working… (\d+) \//.exec(await p.text(dialog))?.[1] ?? 0)
    await waitFor('the first changes of the undo', async () => (await done()) > 0)
    servers.pause()
    expect(await done()).toBeLessThan(CHANGES)
    await p.kill()
    servers.resume()

    const q = await journeys.restart(p, {})
    await q.at('/connect', 'Connect to Active Directory')
    await q.click('button', 'Continue offline (local plans only)')
    await openRun(q, run.id)
    await expect.poll(() => stats(q)).toMatchObject({ Changes: String(CHANGES) })
    const shown = await stats(q)
    const rolledBack = Number(shown['Rolled back'])
    expect(rolledBack).toBeGreaterThan(0)
    expect(rolledBack).toBeLessThan(CHANGES)
    await expect.poll(() => banner(q)).toMatch(/^The last undo of this run was cut off\. It stopped before its end /)
    expect(await banner(q)).toContain(`Undo run restores the previous values where changes are applied (${shown.Applied} changes)`)
  })

  test('a run of an earlier demo directory: Undo run and Redo run are disabled beforehand, saying why', async () => {
    const p = await journeys.start()
    await connectDemo(p)
    await p.click('button', 'Read directory')
    await p.find('button', 'Read again', { ms: 60_000 })
    const projectId = await p.script<string>('return localStorage.getItem("dql.projectId")')
    const planId = await p.script<string>('return localStorage.getItem("dql.planId")')
    const overview = await call<AttributeOverview>(p, 'attribute_overview', { projectId, planId, attribute: 'department' })
    const [target, source] = overview.values.map((v) => v.value)
    await call(p, 'create_group', { planId, draft: { attribute: 'department', sourceValues: [source], targetValue: target } })
    const preview = await call<Preview>(p, 'preview_plan', { planId })
    const run = await call<Run>(p, 'apply_plan', { planId, fingerprint: preview.fingerprint, confirmation: 'APPLY' })

    // Made on this demo directory: it can be undone.
    await openRun(p, run.id)
    await waitFor('Undo run enabled', async () => (await p.find('button', 'Undo run')).isEnabled())
    expect(await p.text()).not.toContain(EARLIER_DEMO_TEXT)

    // The next start connects a new demo directory.
    const q = await journeys.restart(p)
    await connectDemo(q)
    await openRun(q, run.id)
    await expect.poll(() => q.text()).toContain(EARLIER_DEMO_TEXT)
    expect(await (await q.find('button', 'Undo run')).isEnabled()).toBe(false)
    expect(await (await q.find('button', 'Redo run')).isEnabled()).toBe(false)
    // The back end refuses it in the same words.
    const refused = await q.script<string>(
      `return window.__VEXA_HOST__.invoke('rollback_run', { runId: arguments[0] }).then(() => 'done', (e) => e.message)`,
      run.id,
    )
    expect(refused).toBe(`Validation failed: ${EARLIER_DEMO_TEXT}`)
  })
})
