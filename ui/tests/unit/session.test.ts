import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { defineComponent } from 'vue'
import { CONNECTION_CHECK_MS, useConnectionWatch } from '~/composables/useConnectionWatch'
import { ApiException } from '~/lib/errors'
import { useSessionStore } from '~/stores/session'
import { removeFakeHost } from './fake-host'
import { DEMO_CONNECTION, FakeBackend, LOST_CONNECTION } from './fake-backend'

let backend: FakeBackend

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  backend = new FakeBackend()
})
afterEach(removeFakeHost)

const stored = () => ({ projectId: localStorage.getItem('dql.projectId'), planId: localStorage.getItem('dql.planId') })

describe('init', () => {
  test('a first start with an empty database selects nothing and removes the stored ids', async () => {
    localStorage.setItem('dql.projectId', 'gone')
    localStorage.setItem('dql.planId', 'gone too')
    const session = useSessionStore()
    await session.init()
    expect({
      projects: session.projects,
      projectId: session.projectId,
      plans: session.plans,
      planId: session.planId,
      snapshot: session.snapshot,
      attributes: session.attributes,
      connected: session.connected,
    }).toEqual({ projects: [], projectId: null, plans: [], planId: null, snapshot: null, attributes: [], connected: false })
    expect(stored()).toEqual({ projectId: null, planId: null })
    expect(backend.host.commands()).not.toContain('list_attributes')
  })

  test('a stored project that was deleted is replaced by the first project', async () => {
    const first = backend.addProject('First')
    backend.addProject('Second')
    const plan = backend.addPlan(first.id, 'Normalization plan')
    localStorage.setItem('dql.projectId', 'deleted-project')
    const session = useSessionStore()
    await session.init()
    expect([session.projectId, session.planId]).toEqual([first.id, plan.id])
    expect(stored()).toEqual({ projectId: first.id, planId: plan.id })
  })

  test("a stored plan of another project is replaced by the selected project's first plan", async () => {
    const a = backend.addProject('A')
    const b = backend.addProject('B')
    const planOfA = backend.addPlan(a.id, 'of A')
    const firstOfB = backend.addPlan(b.id, 'first of B')
    backend.addPlan(b.id, 'second of B')
    localStorage.setItem('dql.projectId', b.id)
    localStorage.setItem('dql.planId', planOfA.id)
    const session = useSessionStore()
    await session.init()
    expect([session.project?.name, session.plan?.name]).toEqual(['B', 'first of B'])
    expect(stored()).toEqual({ projectId: b.id, planId: firstOfB.id })
  })

  test('the stored selection is kept when it exists; attributes load with the snapshot', async () => {
    const a = backend.addProject('A')
    const b = backend.addProject('B')
    backend.addPlan(a.id, 'of A')
    backend.addPlan(b.id, 'first of B')
    const second = backend.addPlan(b.id, 'second of B')
    backend.addSnapshot(b.id)
    localStorage.setItem('dql.projectId', b.id)
    localStorage.setItem('dql.planId', second.id)
    const session = useSessionStore()
    await session.init()
    expect([session.projectId, session.planId, session.snapshot?.userCount]).toEqual([b.id, second.id, 1200])
    expect(session.attributes.map((s) => s.attribute.ldapName)).toEqual(['department'])
    expect(backend.host.calls.find((c) => c.cmd === 'list_attributes')?.args).toEqual({ projectId: b.id, planId: second.id })
  })

  test('a failing start command fails init and stores none of the three replies', async () => {
    backend.connection = DEMO_CONNECTION
    backend.addProject('A')
    backend.host.handlers.discover_environment = () => {
      throw 'Command discover_environment not found'
    }
    const session = useSessionStore()
    const failure = await session.init().catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(ApiException)
    expect((failure as ApiException).message).toBe('Command discover_environment not found')
    expect([session.environment, session.connection, session.projects]).toEqual([null, null, []])
  })
})

describe('a lost connection', () => {
  const lostError = {
    code: 'notConnected',
    message:
      'Not connected to a directory: the connection to dc1.corp.example.test was lost (a request timed out). Sign in again.',
  }

  test('a connection that the back end reports lost is kept, but not connected', async () => {
    backend.connection = LOST_CONNECTION
    const session = useSessionStore()
    await session.init()
    expect([session.connection, session.connected, session.connectionLost]).toEqual([LOST_CONNECTION, false, true])
  })

  test('a failed read asks for the connection status again and shows the loss', async () => {
    backend.connection = { ...LOST_CONNECTION, lost: undefined }
    backend.addProject('A')
    const session = useSessionStore()
    await session.init()
    expect([session.connected, session.connectionLost]).toEqual([true, false])
    // The read runs into the time-out that ends the connection.
    backend.host.handlers.read_directory = () => {
      backend.connection = LOST_CONNECTION
      throw { code: 'directory', message: 'Directory error: timeout: deadline has elapsed' }
    }
    const failure = await session.readDirectory().catch((e: unknown) => e)
    expect((failure as ApiException).message).toBe('Directory error: timeout: deadline has elapsed')
    expect([session.connected, session.connectionLost, session.connection?.lost]).toEqual([
      false,
      true,
      'a request timed out',
    ])
    expect(backend.host.commands().slice(-2)).toEqual(['read_directory', 'connection_status'])
  })

  test('an answer about the lost connection does not undo a sign-in that came meanwhile', async () => {
    backend.connection = LOST_CONNECTION
    const session = useSessionStore()
    await session.init()
    let answer: (value: unknown) => void = () => {}
    backend.host.handlers.connection_status = () => new Promise((resolve) => (answer = resolve))
    const refreshed = session.refreshConnection()
    await session.connectDemo()
    answer(LOST_CONNECTION)
    await refreshed
    expect([session.connection, session.connected]).toEqual([DEMO_CONNECTION, true])
  })

  test('a failed status question changes nothing', async () => {
    backend.connection = DEMO_CONNECTION
    const session = useSessionStore()
    await session.init()
    backend.host.handlers.connection_status = () => {
      throw 'the host is gone'
    }
    await expect(session.refreshConnection()).resolves.toBeUndefined()
    expect(session.connection).toEqual(DEMO_CONNECTION)
  })

  test('refreshAfterRun over a lost connection sends no command', async () => {
    backend.connection = LOST_CONNECTION
    backend.addProject('A')
    backend.host.handlers.read_directory = () => {
      throw lostError
    }
    const session = useSessionStore()
    await session.init()
    const before = backend.host.calls.length
    await session.refreshAfterRun()
    expect(backend.host.calls.length).toBe(before)
  })
})

describe('the connection watch', () => {
  afterEach(() => vi.useRealTimers())

  test('a live directory connection is asked about every few seconds and on focus until it is lost; the demo directory and a lost connection are not', async () => {
    vi.useFakeTimers()
    const live = { ...LOST_CONNECTION, lost: undefined }
    backend.connection = DEMO_CONNECTION
    const session = useSessionStore()
    await session.init()
    const watcher = mount(defineComponent({ setup: () => (useConnectionWatch(), () => null) }))
    const asked = () => backend.host.commands().filter((cmd) => cmd === 'connection_status').length
    const start = asked()
    await vi.advanceTimersByTimeAsync(3 * CONNECTION_CHECK_MS)
    expect(asked() - start, 'the demo directory').toBe(0)

    backend.connection = live
    session.connection = live
    await vi.advanceTimersByTimeAsync(2 * CONNECTION_CHECK_MS)
    expect(asked() - start, 'a live directory connection').toBe(2)
    window.dispatchEvent(new Event('focus'))
    await vi.advanceTimersByTimeAsync(0)
    expect(asked() - start, 'the window got the focus').toBe(3)
    expect(session.connected).toBe(true)

    // The server closes it: the next look shows it lost, and from then on nobody asks.
    backend.connection = LOST_CONNECTION
    await vi.advanceTimersByTimeAsync(CONNECTION_CHECK_MS)
    expect([session.connected, session.lostCause]).toEqual([
      false,
      'The connection to dc1.corp.example.test was lost (a request timed out).',
    ])
    const lostAt = asked()
    await vi.advanceTimersByTimeAsync(3 * CONNECTION_CHECK_MS)
    window.dispatchEvent(new Event('focus'))
    expect(asked(), 'a lost connection').toBe(lostAt)

    // A new sign-in is watched again, until the page goes.
    backend.connection = live
    session.connection = live
    await vi.advanceTimersByTimeAsync(CONNECTION_CHECK_MS)
    expect(asked()).toBe(lostAt + 1)
    watcher.unmount()
    await vi.advanceTimersByTimeAsync(3 * CONNECTION_CHECK_MS)
    expect(asked()).toBe(lostAt + 1)
  })
})

describe('projects and reading', () => {
  test('reading with no project creates one named after the connected domain, with its first plan', async () => {
    const session = useSessionStore()
    await session.init()
    await session.connectDemo()
    const snapshot = await session.readDirectory()
    expect(backend.projects.map((p) => [p.name, p.connection])).toEqual([
      [
        DEMO_CONNECTION.domain,
        { server: '', port: null, transport: null, domain: DEMO_CONNECTION.domain, username: '', baseDn: DEMO_CONNECTION.baseDn },
      ],
    ])
    expect(session.project?.name).toBe(DEMO_CONNECTION.domain)
    expect(session.plan?.name).toBe('Normalization plan')
    expect(snapshot.projectId).toBe(session.projectId)
    expect(session.snapshot).toEqual(snapshot)
    expect(session.attributes).toHaveLength(1)
    expect(session.reading).toBe(false)
  })

  test('a read that first creates the project counts as reading from its start; overlapping reads and Continue make one project', async () => {
    const session = useSessionStore()
    await session.init()
    await session.connectDemo()
    const first = session.readDirectory()
    expect(session.reading).toBe(true)
    const second = session.readDirectory()
    const continued = session.ensureProject()
    const [a, b, project] = await Promise.all([first, second, continued])
    expect(backend.projects.map((p) => p.name)).toEqual([DEMO_CONNECTION.domain])
    expect(backend.plans).toHaveLength(1)
    expect([a.projectId, b.projectId, project.id]).toEqual([session.projectId, session.projectId, session.projectId])
    expect(backend.host.commands().filter((cmd) => cmd === 'create_project')).toHaveLength(1)
    expect(session.reading).toBe(false)

    // Once made, the project is simply there: a later read creates nothing.
    await session.readDirectory()
    expect(backend.projects).toHaveLength(1)
  })

  test('reading stays set while any of two overlapping reads runs', async () => {
    const session = useSessionStore()
    await session.init()
    await session.connectDemo()
    await session.ensureProject()
    const answers: ((value: unknown) => void)[] = []
    const read = backend.host.handlers.read_directory!
    backend.host.handlers.read_directory = (a) => new Promise((resolve) => answers.push(() => resolve(read(a))))
    const first = session.readDirectory()
    const second = session.readDirectory()
    await vi.waitFor(() => expect(answers).toHaveLength(2))
    answers[0]!(null)
    await first
    expect(session.reading).toBe(true)
    answers[1]!(null)
    await second
    expect(session.reading).toBe(false)
  })

  test('ensureProject of a directory connection keeps its server', async () => {
    backend.connection = { ...DEMO_CONNECTION, provider: 'activeDirectory', server: 'dc1.corp.test', domain: 'CORP.TEST' }
    const session = useSessionStore()
    await session.init()
    await session.ensureProject()
    expect(backend.projects[0]?.connection).toEqual({
      server: 'dc1.corp.test',
      port: null,
      transport: null,
      domain: 'CORP.TEST',
      username: '',
      baseDn: DEMO_CONNECTION.baseDn,
    })
  })

  test('ensureProject without a connection makes a "Local project"', async () => {
    const session = useSessionStore()
    await session.init()
    await session.ensureProject()
    expect(backend.projects.map((p) => p.name)).toEqual(['Local project'])
  })

  test('a failed read leaves reading false and propagates', async () => {
    const session = useSessionStore()
    await session.init()
    const failure = await session.readDirectory().catch((e: unknown) => e)
    expect((failure as ApiException).code).toBe('notConnected')
    expect(session.reading).toBe(false)
  })

  test('refreshAfterRun when not connected sends no command', async () => {
    backend.addProject('A')
    const session = useSessionStore()
    await session.init()
    const before = backend.host.calls.length
    await session.refreshAfterRun()
    expect(backend.host.calls.length).toBe(before)
  })

  test('refreshAfterRun reads the directory again and ignores a failure', async () => {
    backend.connection = DEMO_CONNECTION
    backend.addProject('A')
    const session = useSessionStore()
    await session.init()
    await session.refreshAfterRun()
    expect(session.snapshot?.userCount).toBe(1200)
    backend.host.handlers.read_directory = () => {
      throw { code: 'directory', message: 'The directory did not answer' }
    }
    await expect(session.refreshAfterRun()).resolves.toBeUndefined()
    expect(session.reading).toBe(false)
  })

  test('selectPlan writes the key, and removes it for no plan', () => {
    const session = useSessionStore()
    session.selectPlan('p1')
    expect(stored().planId).toBe('p1')
    session.selectPlan(null)
    expect(stored().planId).toBeNull()
  })
})
