// The connect page, the dashboard, the plans page and the settings page, in a real browser against
// the real back end and its demo directory.

import type { Page } from 'playwright-core'
import { describe, expect, test } from 'vitest'
import type { Environment } from '../../app/lib/types'
import { closedPort } from './closed-port'
import { ORIGIN } from './harness'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()

/** A command sent straight to the back end, past the page's stores. */
function invoke<T>(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return page.evaluate(
    ([c, a]) => {
      const host = (window as unknown as { __VEXA_HOST__: { invoke(c: string, a: object): Promise<unknown> } }).__VEXA_HOST__
      return host.invoke(c, a)
    },
    [cmd, args] as const,
  ) as Promise<T>
}

/** The same command, for a failure: resolves to the rejection value. */
function invokeFailing(page: Page, cmd: string, args: Record<string, unknown>): Promise<unknown> {
  return page.evaluate(
    async ([c, a]) => {
      const host = (window as unknown as { __VEXA_HOST__: { invoke(c: string, a: object): Promise<unknown> } }).__VEXA_HOST__
      try {
        await host.invoke(c, a)
        return { succeeded: true }
      } catch (rejection) {
        return rejection
      }
    },
    [cmd, args] as const,
  )
}

async function startOnConnectPage(): Promise<App> {
  const a = await open()
  await a.page.goto(`${ORIGIN}/`)
  await a.page.waitForURL(`${ORIGIN}/connect`)
  await a.page.getByRole('heading', { name: 'Connect to Active Directory' }).waitFor()
  return a
}

async function connectDemoAndContinue(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Try with demo directory' }).click()
  await page.getByRole('heading', { name: /^Connected to / }).waitFor()
  await page.getByRole('button', { name: 'Continue', exact: true }).click()
  await page.waitForURL(`${ORIGIN}/`)
  await page.getByRole('heading', { name: 'Dashboard' }).waitFor()
}

const panel = (page: Page, title: string) =>
  page.locator('section').filter({ has: page.getByRole('heading', { name: title, exact: true }) })

describe('journeys', () => {
  test('first start: environment, demo directory, dashboard, reading the directory, attributes', async () => {
    const a = await startOnConnectPage()
    const { page } = a

    // The left column shows what the driver's own discovery found on this machine.
    const env = await invoke<Environment>(page, 'discover_environment')
    const domainText = (env.dnsDomain ?? '—') + (env.netbiosDomain ? ` (${env.netbiosDomain})` : '')
    const statusText = env.domainController
      ? 'Available'
      : env.domainJoined
        ? 'No domain controller reachable'
        : 'Not domain-joined'
    await expect.poll(() => page.getByTestId('env-domain').innerText()).toBe(domainText)
    await expect.poll(() => page.getByTestId('env-controller').innerText()).toBe(env.domainController ?? '—')
    await expect.poll(() => page.getByTestId('env-status').innerText()).toBe(`● ${statusText}`)
    await expect.poll(() => page.getByTestId('env-note').allInnerTexts()).toEqual(env.notes)
    // With no project yet, the form is filled from the environment alone.
    await expect.poll(() => page.locator('#server').inputValue()).toBe(env.domainController ?? '')
    await expect.poll(() => page.locator('#domain').inputValue()).toBe(env.netbiosDomain ?? env.dnsDomain ?? '')
    await expect.poll(() => page.locator('#server').getAttribute('placeholder')).toBe('dc01.corp.example.com')

    await connectDemoAndContinue(page)
    const connection = await invoke<{ domain: string }>(page, 'connection_status')

    const snapshotPanel = panel(page, 'Snapshot (READ)')
    const readButton = snapshotPanel.getByRole('button', { name: 'Read directory' })
    await readButton.waitFor()
    await expect.poll(() => snapshotPanel.innerText()).toContain('never')
    await expect.poll(() => page.getByText('Read the directory to see attribute statistics.').count()).toBe(1)
    await expect.poll(() => panel(page, 'Active Directory').innerText()).toContain(connection.domain)
    await expect.poll(() => panel(page, 'Last run').innerText()).toContain('No changes have been applied yet.')

    await readButton.click()
    const toast = page.getByRole('status').filter({ hasText: 'Directory read' })
    await toast.waitFor()
    await expect.poll(() => toast.innerText()).toContain('1,200 users loaded. Nothing was changed.')
    await snapshotPanel.getByRole('button', { name: 'Read again' }).waitFor()
    await expect.poll(() => snapshotPanel.innerText()).toMatch(/Users\s*1,200/i)
    await expect.poll(() => snapshotPanel.innerText()).toContain('just now')

    // The attribute table lists the back end's statistics, in its order.
    const projectId = await page.evaluate(() => window.localStorage.getItem('dql.projectId'))
    const planId = await page.evaluate(() => window.localStorage.getItem('dql.planId'))
    const stats = await invoke<{ attribute: { ldapName: string; displayName: string }; usersWithValue: number }[]>(
      page,
      'list_attributes',
      { projectId, planId },
    )
    expect(stats.length).toBeGreaterThan(0)
    const rows = panel(page, 'Attributes').locator('tbody tr')
    await expect.poll(() => rows.count()).toBe(stats.length)
    await expect.poll(async () => (await rows.locator('td:first-child').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim())).toEqual(
      stats.map((s) => `${s.attribute.displayName} ${s.attribute.ldapName}`),
    )

    // An attribute that no user holds (the demo has one) has nothing to open; the others open
    // their page. Going back afterwards lands on the dashboard: the empty row pushed no route.
    const empty = stats.findIndex((s) => s.usersWithValue === 0)
    expect(empty).toBeGreaterThanOrEqual(0)
    await expect.poll(() => rows.nth(empty).getAttribute('aria-disabled')).toBe('true')
    await rows.nth(empty).click({ force: true })
    const target = stats.find((s) => s.usersWithValue > 0)!
    await rows.filter({ hasText: target.attribute.ldapName }).first().click()
    await page.waitForURL(`${ORIGIN}/attributes/${target.attribute.ldapName}`)
    await page.goBack()
    await page.waitForURL(`${ORIGIN}/`)
    await page.getByRole('heading', { name: 'Dashboard' }).waitFor()
  })

  test('plans: a project, then creating, opening, renaming and deleting plans', async () => {
    const { page } = await startOnConnectPage()
    await page.getByRole('button', { name: 'Continue offline (local plans only)' }).click()
    await page.waitForURL(`${ORIGIN}/`)
    // Going on offline makes no project.
    expect(await invoke<unknown[]>(page, 'list_projects')).toEqual([])
    await page.getByRole('link', { name: 'Normalization plans' }).click()
    await page.getByRole('heading', { name: 'Normalization plans' }).waitFor()

    const plansPanel = panel(page, 'No project')
    await expect.poll(() => plansPanel.innerText()).toContain('Create a project first (or read a directory).')
    await expect.poll(() => page.getByRole('button', { name: 'New plan' }).isDisabled()).toBe(true)

    // A name of blanks cannot be saved, neither by the button nor by Enter.
    await page.getByRole('button', { name: 'New project' }).click()
    let dialog = page.getByRole('dialog', { name: 'New project' })
    await dialog.waitFor()
    const save = dialog.getByRole('button', { name: 'Save' })
    await expect.poll(() => save.isDisabled()).toBe(true)
    const nameField = dialog.getByPlaceholder('Name')
    await expect.poll(() => nameField.evaluate((field) => field === document.activeElement)).toBe(true)
    await nameField.fill('   ')
    await expect.poll(() => save.isDisabled()).toBe(true)
    await nameField.press('Enter')
    await expect.poll(() => dialog.isVisible()).toBe(true)
    expect(await invoke<unknown[]>(page, 'list_projects')).toEqual([])

    await nameField.fill('Berlin rollout')
    await save.click()
    await dialog.waitFor({ state: 'detached' })
    const projectPanel = panel(page, 'Project: Berlin rollout')
    const planRows = projectPanel.getByRole('listitem')
    await expect.poll(() => planRows.allInnerTexts()).toHaveLength(1)
    await expect.poll(() => planRows.first().innerText()).toMatch(/^Normalization plan\n0 groups · last edited .+\nActive$/)

    // A new plan, saved with Ctrl+Enter, becomes the selected plan.
    await page.getByRole('button', { name: 'New plan' }).click()
    dialog = page.getByRole('dialog', { name: 'New plan' })
    await dialog.getByPlaceholder('Name').fill('Second plan')
    await dialog.getByPlaceholder('Name').press('Control+Enter')
    await dialog.waitFor({ state: 'detached' })
    const active = projectPanel.locator('li[aria-current="true"]')
    await active.filter({ hasText: 'Second plan' }).waitFor()
    await expect.poll(() => planRows.count()).toBe(2)
    await expect.poll(() => page.locator('#plan-select option:checked').textContent()).toBe('Second plan (0 groups)')

    // Open selects another plan; the frame follows.
    await planRows.filter({ hasText: 'Normalization plan' }).getByRole('button', { name: 'Open' }).click()
    await active.filter({ hasText: 'Normalization plan' }).waitFor()
    await expect.poll(() => page.locator('#plan-select option:checked').textContent()).toBe('Normalization plan (0 groups)')
    await planRows.filter({ hasText: 'Second plan' }).getByRole('button', { name: 'Open' }).click()
    await active.filter({ hasText: 'Second plan' }).waitFor()

    // Rename starts from the old name.
    await planRows.filter({ hasText: 'Second plan' }).getByRole('button', { name: 'Rename' }).click()
    dialog = page.getByRole('dialog', { name: 'Rename plan' })
    await expect.poll(() => dialog.getByPlaceholder('Name').inputValue()).toBe('Second plan')
    await dialog.getByPlaceholder('Name').fill('Renamed plan')
    await dialog.getByPlaceholder('Name').press('Enter')
    await dialog.waitFor({ state: 'detached' })
    await active.filter({ hasText: 'Renamed plan' }).waitFor()
    await expect.poll(() => planRows.filter({ hasText: 'Second plan' }).count()).toBe(0)

    // Deleting the selected plan selects the first remaining one.
    await planRows.filter({ hasText: 'Renamed plan' }).getByRole('button', { name: 'Delete plan' }).click()
    dialog = page.getByRole('dialog', { name: 'Delete plan?' })
    await expect.poll(() => dialog.innerText()).toContain(
      'The plan Renamed plan and its groups are deleted locally. Runs that were already applied stay in the history.',
    )
    await dialog.getByRole('button', { name: 'Delete plan' }).click()
    await dialog.waitFor({ state: 'detached' })
    await page.getByRole('status').filter({ hasText: 'Plan „Renamed plan" deleted' }).waitFor()
    await expect.poll(() => planRows.count()).toBe(1)
    await active.filter({ hasText: 'Normalization plan' }).waitFor()
    await expect.poll(() => page.locator('#plan-select option:checked').textContent()).toBe('Normalization plan (0 groups)')
    const projects = await invoke<{ id: string }[]>(page, 'list_projects')
    const left = await invoke<{ name: string }[]>(page, 'list_plans', { projectId: projects[0]!.id })
    expect(left.map((p) => p.name)).toEqual(['Normalization plan'])
  })

  test('a failed sign-in shows the back end message and keeps no password', async () => {
    const { page } = await startOnConnectPage()
    const port = await closedPort()
    const password = 'Unlikely-Secret-7f3q!'

    await page.locator('#server').fill('127.0.0.1')
    await page.locator('#port').fill(String(port))
    await page.locator('#domain').fill('LAB')
    await page.locator('#username').fill('admin.quillan')
    await page.locator('#password').fill(password)
    await page.getByRole('radio', { name: /^LDAPS \(636\)/ }).check()
    await page.getByRole('button', { name: 'Connect', exact: true }).click()

    const alert = page.getByRole('alert')
    await alert.waitFor()
    await expect.poll(() => alert.innerText()).toMatch(new RegExp(`Could not connect to ldaps://127\\.0\\.0\\.1:${port}: `))
    await expect.poll(() => alert.getAttribute('data-selectable')).not.toBeNull()
    await page.getByRole('button', { name: 'Connect', exact: true }).waitFor()
    await expect.poll(() => page.getByRole('button', { name: 'Connect', exact: true }).isEnabled()).toBe(true)

    // The message is the back end's own: the same request sent directly fails with it.
    const direct = (await invokeFailing(page, 'connect_directory', {
      request: {
        server: '127.0.0.1',
        port,
        transport: 'ldaps',
        authMethod: 'explicitCredentials',
        domain: 'LAB',
        username: 'admin.quillan',
        password: 'another',
        baseDn: null,
      },
    })) as { code?: string; message?: string }
    expect(direct.code).toBe('directory')
    await expect.poll(() => alert.innerText()).toBe(direct.message)

    await expect.poll(() => page.locator('#password').inputValue()).toBe('')
    await expect.poll(() => Promise.all(['#server', '#port', '#domain', '#username'].map((id) => page.locator(id).inputValue()))).toEqual([
      '127.0.0.1',
      String(port),
      'LAB',
      'admin.quillan',
    ])
    const traces = await page.evaluate(() => [
      JSON.stringify({ ...window.localStorage }),
      JSON.stringify({ ...window.sessionStorage }),
      document.documentElement.outerHTML,
    ])
    for (const trace of traces) expect(trace).not.toContain(password)
    expect(await invoke(page, 'connection_status')).toBeNull()

    // The Windows sign-in: Kerberos sealing offered, no credentials fields; leaving it goes back to LDAPS.
    const env = await invoke<Environment>(page, 'discover_environment')
    const windows = page.getByRole('radio', { name: 'Windows sign-in' })
    const sealed = page.getByRole('radio', { name: /^Kerberos-sealed LDAP \(389\)/ })
    if (!env.integratedAuthAvailable) {
      await expect.poll(() => windows.isDisabled()).toBe(true)
      return
    }
    await windows.click()
    await sealed.waitFor()
    await expect.poll(() => windows.getAttribute('aria-checked')).toBe('true')
    await expect.poll(() => page.locator('#username, #password, #domain').count()).toBe(0)
    await expect.poll(() => page.getByText('Sign in with the current Windows account').innerText()).toBe(
      `Sign in with the current Windows account ${env.currentWindowsUser ?? 'unknown'} (Kerberos). Changes will be written as this account.`,
    )
    await sealed.check()
    await page.getByRole('radio', { name: 'Username & password' }).click()
    await sealed.waitFor({ state: 'detached' })
    await expect.poll(() => page.getByRole('radio', { name: /^LDAPS \(636\)/ }).isChecked()).toBe(true)
    // The fields come back; the domain keeps its text, the password stays empty.
    await expect.poll(() => page.locator('#domain').inputValue()).toBe('LAB')
    await expect.poll(() => page.locator('#password').inputValue()).toBe('')
  })

  test('settings: the dark theme survives a reload, the version and the connection are shown', async () => {
    const { page } = await startOnConnectPage()
    await connectDemoAndContinue(page)
    await page.getByRole('link', { name: 'Settings' }).click()
    await page.getByRole('heading', { name: 'Settings' }).waitFor()

    const connection = await invoke<{ domain: string; transport: string; authenticatedAs: string }>(page, 'connection_status')
    const connectionPanel = panel(page, 'Connection')
    await expect.poll(() => connectionPanel.innerText()).toContain(`Connected to ${connection.domain}`)
    await expect.poll(() => connectionPanel.innerText()).toContain(connection.transport)
    await expect.poll(() => connectionPanel.innerText()).toContain(connection.authenticatedAs)

    const version = process.env.VEXA_APP_VERSION ?? '0.1.0'
    await expect.poll(() => page.getByTestId('about-product').innerText()).toBe(`Vexa Orrin ${version}`)
    await expect.poll(() => panel(page, 'Keyboard shortcuts').getByRole('listitem').count()).toBe(9)
    await expect.poll(() => panel(page, 'Privacy & data').getByRole('listitem').first().innerText()).toBe(
      'All data stays on this PC in a local SQLite database in the user profile ($XDG_DATA_HOME/app.vexa.orrin, by default ~/.local/share/app.vexa.orrin, not roaming).',
    )

    const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'))
    await expect.poll(isDark).toBe(false)
    await page.getByRole('button', { name: 'Dark' }).click()
    await expect.poll(isDark).toBe(true)
    await expect.poll(() => page.getByRole('button', { name: 'Dark' }).getAttribute('aria-pressed')).toBe('true')
    await expect.poll(() => page.evaluate(() => window.localStorage.getItem('dql.theme'))).toBe('dark')

    await page.reload()
    await page.getByRole('heading', { name: 'Settings' }).waitFor()
    await expect.poll(isDark).toBe(true)
    await expect.poll(() => page.getByRole('button', { name: 'Dark' }).getAttribute('aria-pressed')).toBe('true')
    await expect.poll(() => page.getByRole('button', { name: 'System' }).getAttribute('aria-pressed')).toBe('false')

    await page.getByRole('button', { name: 'Light' }).click()
    await expect.poll(isDark).toBe(false)
    await expect.poll(() => page.evaluate(() => window.localStorage.getItem('dql.theme'))).toBe('light')
  })
})

describe('dashboard', () => {
  test('pending changes and grouping progress follow the plan; the last run opens its details, its frame before its changes', async () => {
    const app = await startOnConnectPage()
    const { page } = app
    await connectDemoAndContinue(page)
    await panel(page, 'Snapshot (READ)').getByRole('button', { name: 'Read directory' }).click()
    await panel(page, 'Snapshot (READ)').getByRole('button', { name: 'Read again' }).waitFor()
    const normalization = panel(page, 'Normalization')
    const review = normalization.getByRole('button', { name: 'Review changes' })
    // A plan without groups: no changes, nothing to review, no progress bar.
    await expect.poll(() => normalization.innerText()).toMatch(/Pending changes\s*0/i)
    await expect.poll(() => review.isDisabled()).toBe(true)
    await expect.poll(() => normalization.getByRole('progressbar').count()).toBe(0)

    // One group of two department values, made past the page; the reload shows it.
    const made = await page.evaluate(async () => {
      const host = (window as unknown as { __VEXA_HOST__: { invoke(c: string, a: object): Promise<unknown> } }).__VEXA_HOST__
      const projectId = window.localStorage.getItem('dql.projectId')!
      const planId = window.localStorage.getItem('dql.planId')!
      const overview = (await host.invoke('attribute_overview', { projectId, planId, attribute: 'department' })) as {
        values: { value: string }[]
        uniqueValues: number
      }
      const [target, source] = overview.values.map((v) => v.value)
      await host.invoke('create_group', {
        planId,
        draft: { attribute: 'department', sourceValues: [target, source], targetValue: target },
      })
      const preview = (await host.invoke('preview_plan', { planId })) as {
        fingerprint: string
        confirmationWord: string
        summary: { totalChanges: number; requiresTypedConfirmation: boolean }
      }
      return { planId, unique: overview.uniqueValues, preview }
    })
    expect(made.preview.summary.totalChanges).toBeGreaterThan(0)
    await page.reload()
    const pending = made.preview.summary.totalChanges.toLocaleString('en-US')
    await expect.poll(() => normalization.innerText()).toMatch(new RegExp(`Pending changes\\s*${pending}`, 'i'))
    await expect.poll(() => normalization.innerText()).toContain(`2 / ${made.unique} values grouped`)
    await expect.poll(() => normalization.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('2')
    await expect.poll(() => review.isEnabled()).toBe(true)

    // The run, applied past the page too; after a reload the last run panel shows it.
    const run = await invoke<{ id: number; planName: string; counts: { applied: number } }>(page, 'apply_plan', {
      planId: made.planId,
      fingerprint: made.preview.fingerprint,
      confirmation: made.preview.summary.requiresTypedConfirmation ? made.preview.confirmationWord : null,
    })
    await page.reload()
    const lastRun = panel(page, 'Last run')
    await lastRun.getByText(`Run #${run.id} · ${run.planName}`).waitFor()
    await expect.poll(() => lastRun.innerText()).toMatch(new RegExp(`Successful\\s*${run.counts.applied.toLocaleString('en-US')}`, 'i'))
    await expect.poll(() => lastRun.getByText('Applied', { exact: true }).count()).toBe(1)
    // The run's page shows its heading while its changes are still on their way, and then them.
    const held = app.holdAnswer('run_details')
    await lastRun.getByRole('button', { name: 'Open run' }).click()
    await page.waitForURL(`${ORIGIN}/history/${run.id}`)
    await held.answered
    const main = page.locator('main')
    await main.getByRole('heading', { name: `Run #${run.id}` }).waitFor()
    await main.getByRole('button', { name: 'History' }).waitFor()
    expect(await main.getByRole('tab').count()).toBe(0)
    held.release()
    await main.getByRole('tab', { name: /^Changes \(\d+\)$/ }).waitFor()
  })
})
