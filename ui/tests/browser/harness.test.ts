// The test host itself, through the page's host object: replies and rejections arrive as the
// window gives them, and run-progress events reach the page in emission order.

import { expect, test } from 'vitest'
import { ORIGIN, type App } from './harness'
import { useAppPerTest } from './session'

const { open } = useAppPerTest({ failOnPageErrors: false })

async function openConnectPage(): Promise<App> {
  const app = await open()
  await app.page.goto(`${ORIGIN}/connect`)
  await app.page.getByRole('heading', { name: 'Connect to Active Directory' }).waitFor()
  return app
}

test('replies, command errors and plain-text rejections come through as the window gives them', async () => {
  const a = await openConnectPage()
  const outcomes = await a.page.evaluate(async () => {
    const host = (window as unknown as { __VEXA_HOST__: { invoke(c: string, a: object): Promise<unknown>; version(): Promise<string> } })
      .__VEXA_HOST__
    const settle = (p: Promise<unknown>) => p.then((value) => ({ value }), (error: unknown) => ({ error }))
    return {
      projects: await settle(host.invoke('list_projects', {})),
      missingKey: await settle(host.invoke('create_plan', { projectId: 'x' })),
      unknown: await settle(host.invoke('list_Projects', {})),
      notFound: await settle(host.invoke('delete_plan', { planId: '00000000-0000-4000-8000-000000000000' })),
      version: await settle(host.version()),
      builtInVersion: await settle(host.invoke('plugin:app|version', {})),
      // Arguments held in proxies, as a reactive framework hands them on, arrive as their JSON.
      proxied: await settle(
        host.invoke(
          'create_project',
          new Proxy({ name: 'Proxied', connection: new Proxy({ server: 'dc1', port: null, transport: null, domain: '', username: '', baseDn: null }, {}) }, {}),
        ),
      ),
    }
  })
  expect(outcomes.projects).toEqual({ value: [] })
  expect(outcomes.missingKey).toEqual({
    error: 'invalid args `name` for command `create_plan`: command create_plan missing required key name',
  })
  expect(outcomes.unknown).toEqual({ error: 'Command list_Projects not found' })
  expect(outcomes.notFound).toEqual({ error: { code: 'notFound', message: expect.stringMatching(/^Not found: /) } })
  expect(outcomes.version).toEqual({ value: '0.1.0' })
  expect(outcomes.builtInVersion).toEqual({ value: '0.1.0' })
  expect(outcomes.proxied).toEqual({ value: expect.objectContaining({ name: 'Proxied', connection: expect.objectContaining({ server: 'dc1' }) }) })
})

test('the run-progress events of an apply reach the page in order', async () => {
  const a = await openConnectPage()
  const seen = await a.page.evaluate(async () => {
    type Host = {
      invoke(c: string, a: object): Promise<unknown>
      listen(e: string, h: (e: { event: string; payload: unknown }) => void): Promise<() => void>
    }
    const host = (window as unknown as { __VEXA_HOST__: Host }).__VEXA_HOST__
    const invoke = <T>(cmd: string, args: object = {}) => host.invoke(cmd, args) as Promise<T>
    await invoke('connect_demo')
    const connection = { server: '', port: null, transport: null, domain: '', username: '', baseDn: null }
    const project = await invoke<{ id: string }>('create_project', { name: 'Events', connection })
    const plan = await invoke<{ id: string }>('create_plan', { projectId: project.id, name: 'Plan' })
    await invoke('read_directory', { projectId: project.id })
    const overview = await invoke<{ values: { value: string }[] }>('attribute_overview', {
      projectId: project.id,
      planId: plan.id,
      attribute: 'department',
    })
    const [target, source] = overview.values.map((v) => v.value)
    await invoke('create_group', {
      planId: plan.id,
      draft: { attribute: 'department', sourceValues: [target, source], targetValue: target },
    })
    const preview = await invoke<{ fingerprint: string; confirmationWord: string; summary: { totalChanges: number; requiresTypedConfirmation: boolean } }>(
      'preview_plan',
      { planId: plan.id },
    )
    const progress: unknown[] = []
    const unlisten = await host.listen('run-progress', ({ payload }) => progress.push(payload))
    const run = await invoke<{ id: number }>('apply_plan', {
      planId: plan.id,
      fingerprint: preview.fingerprint,
      confirmation: preview.summary.requiresTypedConfirmation ? preview.confirmationWord : null,
    })
    // The last event may still be on its way when the reply is in.
    const total = preview.summary.totalChanges
    while (progress.length < total + 1) await new Promise((resolve) => requestAnimationFrame(resolve))
    unlisten()
    return { runId: run.id, total, progress }
  })
  expect(seen.total).toBeGreaterThan(0)
  expect(seen.progress).toEqual(
    Array.from({ length: seen.total + 1 }, (_, done) => ({ runId: seen.runId, action: 'apply', done, total: seen.total })),
  )
})
