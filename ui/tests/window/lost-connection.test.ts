// A directory connection that the server ends while the program is idle, in the program that users
// start: signed in to the tests' slapd over LDAPS, the directory read and the apply dialog open,
// slapd is restarted (which closes every connection it had). With no click, the frame, the dialog,
// the review page and the dashboard show the connection as none, each with the same cause; the
// dialog offers no Apply, and the history holds no run.

import { describe, expect, test } from 'vitest'
import type { Preview, Run } from '../../app/lib/types'
import { call, signIn, useJourneys } from './journey'
import type { Program } from './program'

const journeys = useJourneys({ users: 40 })

/**
 * A program signed in to the file's slapd over LDAPS, the directory read, with one group of
 * Department in the plan that Continue made: `source` becomes `target`.
 */
async function signedInWithGroup(source: string, target: string): Promise<{ p: Program; project: { id: string }; plan: { id: string } }> {
  const servers = journeys.servers()
  const p = await journeys.start({ trustedCa: servers.value('CA_FILE') })
  await signIn(p, servers, 'LDAPS (636)')
  await p.click('button', 'Read directory')
  await p.find('link', /^Department \d/, { ms: 60_000 })
  const [project] = await call<{ id: string }[]>(p, 'list_projects')
  const [plan] = await call<{ id: string }[]>(p, 'list_plans', { projectId: project!.id })
  await call(p, 'create_group', { planId: plan.id, draft: { attribute: 'department', sourceValues: [source], targetValue: target } })
  return { p, project: project!, plan: plan! }
}

describe('a connection that the server closed while the program was idle', () => {
  test('is shown as none without a click, the apply dialog offers no Apply, and no run is made', async () => {
    const servers = journeys.servers()
    // One group of the plan that Continue made: "sales" becomes "Sales".
    const { p, project, plan } = await signedInWithGroup('sales', 'Sales')
    const planned = await call<Preview>(p, 'preview_plan', { planId: plan.id })
    expect(planned.summary.totalChanges).toBeGreaterThan(0)
    const applyText = `Apply ${planned.summary.totalChanges} changes`

    await p.click('link', 'Review & apply')
    await p.at('/preview', 'Normalization preview')
    await p.click('button', applyText)
    const dialog = await p.find('dialog', 'Apply changes to Active Directory', { partial: true })
    await p.find('button', applyText, { within: dialog })
    await expect.poll(async () => p.text(await p.css('footer'))).toContain('● AD connected')

    servers.restartSlapd()

    // Nothing is clicked from here on until the dialog is closed.
    const cause = 'The connection to localhost was lost (the server closed the connection).'
    await p.find('alert', `● AD disconnected — Apply is disabled. Connect ${cause}`, { within: dialog })
    expect(await p.shows('button', applyText, { within: dialog })).toBe(false)
    await expect.poll(async () => p.text(await p.css('footer'))).toContain(`● AD disconnected ${cause}`)
    expect(await p.shows('button', 'Disconnected – offline mode')).toBe(true)

    await p.click('button', 'Cancel', { within: dialog })
    await expect.poll(() => p.text()).toContain(
      `● AD disconnected — you can review and edit the local plan. Apply is disabled. Connect ${cause}`,
    )
    expect(await (await p.find('button', applyText)).isEnabled()).toBe(false)

    await p.click('link', 'Dashboard')
    await p.at('/', 'Dashboard')
    await expect.poll(() => p.text()).toContain(
      `STATUS Disconnected Local plans and history remain available. Apply is disabled. ${cause} Connect`,
    )

    await p.click('link', 'History & audit')
    await p.at('/history')
    await expect.poll(() => p.text()).toContain('No runs yet.')
    expect(await call<Run[]>(p, 'list_runs', { projectId: project.id })).toEqual([])
  })
})

describe("a connection that the server closed while a run's undo or redo dialog was open", () => {
  test.each([
    // Each case groups a department of its own: the runs of the cases before it changed theirs.
    { button: 'Undo run', title: 'Undo run #1', source: 'Marketing' },
    { button: 'Redo run', title: 'Redo run #1', source: 'Engineering' },
  ])('the dialog $title says so without a click and offers no $button', async ({ button, title, source }) => {
    const servers = journeys.servers()
    // A run of one group, undone once when the redo is to be offered.
    const { p, plan } = await signedInWithGroup(source, `${source} Department`)
    const planned = await call<Preview>(p, 'preview_plan', { planId: plan.id })
    const run = await call<Run>(p, 'apply_plan', { planId: plan.id, fingerprint: planned.fingerprint, confirmation: null })
    if (button === 'Redo run') await call(p, 'rollback_run', { runId: run.id })

    await p.click('link', 'History & audit')
    await p.at('/history', 'History & audit')
    await p.clickOn(await p.css('main tbody tr td'))
    await p.at(`/history/${run.id}`, `Run #${run.id}`)
    await p.click('button', button)
    const dialog = await p.find('dialog', title)
    await p.find('button', button, { within: dialog })

    servers.restartSlapd()

    const cause = 'The connection to localhost was lost (the server closed the connection).'
    await p.find('alert', `● AD disconnected — ${button} is disabled. Connect ${cause}`, { within: dialog })
    expect(await p.shows('button', button, { within: dialog })).toBe(false)
    // The header's buttons say the same.
    expect(await (await p.find('button', button)).isEnabled()).toBe(false)
    await p.click('button', 'Cancel', { within: dialog })
    await expect.poll(() => p.text()).toContain(`Connect to CORP.EXAMPLE.TEST to undo or redo this run.`)
  })
})
