import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { usePlanStore } from '~/stores/plan'
import { useSessionStore } from '~/stores/session'
import { removeFakeHost } from './fake-host'
import { FakeBackend } from './fake-backend'

let backend: FakeBackend

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  backend = new FakeBackend()
})
afterEach(removeFakeHost)

describe('without a selected plan', () => {
  test.each<[string, (plan: ReturnType<typeof usePlanStore>) => Promise<unknown>]>([
    ['createGroup', (plan) => plan.createGroup({ attribute: 'title', sourceValues: ['a'], targetValue: 'A' })],
    ['undo', (plan) => plan.undo()],
    ['redo', (plan) => plan.redo()],
  ])('%s fails and sends nothing', async (_, action) => {
    const plan = usePlanStore()
    await expect(action(plan)).rejects.toThrow('Create or select a normalization plan first')
    expect(backend.host.calls).toEqual([])
  })

  test('refreshHistory clears the history without a command', async () => {
    const plan = usePlanStore()
    plan.history = { canUndo: true, canRedo: true }
    await plan.refreshHistory()
    expect(plan.history).toEqual({ canUndo: false, canRedo: false })
    expect(backend.host.calls).toEqual([])
  })
})

describe('with a selected plan', () => {
  async function selected() {
    const project = backend.addProject('A')
    const planRecord = backend.addPlan(project.id, 'Normalization plan')
    const session = useSessionStore()
    await session.init()
    backend.host.calls.length = 0
    return { session, plan: usePlanStore(), project, planRecord }
  }

  test('load without a snapshot sets no overview and sends nothing', async () => {
    const { plan } = await selected()
    await plan.load('department')
    expect([plan.attribute, plan.overview, plan.loading]).toEqual(['department', null, false])
    expect(backend.host.calls).toEqual([])
  })

  test('a group edit reloads the overview, the attributes and the plans', async () => {
    const { plan, project, planRecord } = await selected()
    backend.addSnapshot(project.id)
    await useSessionStore().loadProjectData()
    backend.host.handlers.create_group = (a) => ({ id: 'g1', planId: a.planId, ...(a.draft as object) })
    backend.host.handlers.attribute_overview = () => ({ attribute: 'x', values: [], groups: [] })
    await plan.load('department')
    backend.host.calls.length = 0
    await plan.createGroup({ attribute: 'department', sourceValues: ['Sales '], targetValue: 'Sales' })
    expect(backend.host.commands().sort()).toEqual(
      ['attribute_overview', 'create_group', 'list_attributes', 'list_plans', 'plan_history_state'].sort(),
    )
    expect(backend.host.calls[0]).toEqual({
      cmd: 'create_group',
      args: { planId: planRecord.id, draft: { attribute: 'department', sourceValues: ['Sales '], targetValue: 'Sales' } },
    })
  })

  test('a reply for an attribute left behind does not replace the one opened after it', async () => {
    const { plan, project } = await selected()
    backend.addSnapshot(project.id)
    await useSessionStore().loadProjectData()
    const answers = new Map<string, (value: unknown) => void>()
    backend.host.handlers.attribute_overview = (a) =>
      new Promise((resolve) => answers.set(a.attribute as string, resolve))
    const first = plan.load('department')
    const second = plan.load('title')
    await vi.waitFor(() => expect([...answers.keys()]).toEqual(['department', 'title']))
    answers.get('title')!({ attribute: { ldapName: 'title' }, values: [], groups: [] })
    await second
    answers.get('department')!({ attribute: { ldapName: 'department' }, values: [], groups: [] })
    await first
    expect([plan.attribute, plan.overview?.attribute.ldapName, plan.loading]).toEqual(['title', 'title', false])
  })

  test('a newer load that returns early ends the loading state of an older one still waiting', async () => {
    const { plan, project } = await selected()
    backend.addSnapshot(project.id)
    await useSessionStore().loadProjectData()
    let answer!: (value: unknown) => void
    backend.host.handlers.attribute_overview = () => new Promise((resolve) => (answer = resolve))
    const older = plan.load('department')
    await vi.waitFor(() => expect(answer).toBeDefined())
    expect(plan.loading).toBe(true)
    await plan.load(null)
    expect([plan.overview, plan.loading]).toEqual([null, false])
    answer({ attribute: { ldapName: 'department' }, values: [], groups: [] })
    await older
    expect([plan.attribute, plan.overview, plan.loading]).toEqual([null, null, false])
  })

  test('undo takes the returned history', async () => {
    const { plan } = await selected()
    backend.host.handlers.undo_plan_edit = () => ({ canUndo: false, canRedo: true })
    await plan.undo()
    expect(plan.history).toEqual({ canUndo: false, canRedo: true })
  })
})
