import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import ConnectionPill from '~/components/frame/ConnectionPill.vue'
import StatusBar from '~/components/frame/StatusBar.vue'
import Dashboard from '~/pages/index.vue'
import type { Connection } from '~/lib/types'
import { useSessionStore } from '~/stores/session'
import { DEMO_CONNECTION, LOST_CONNECTION } from './fake-backend'
import { installFakeHost } from './fake-host'

beforeEach(() => setActivePinia(createPinia()))
afterEach(() => document.body.replaceChildren())

const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)*', component: { render: () => null } }] })
const DIRECTORY: Connection = { ...LOST_CONNECTION, lost: undefined }

describe('the frame shows the connection as the session has it', () => {
  const cases: {
    name: string
    connection: Connection | null
    pill: string
    dot: string
    title: string
    status: string
    statusClass: string
    cause?: string
  }[] = [
    {
      name: 'none',
      connection: null,
      pill: 'Disconnected – offline mode',
      dot: 'bg-muted-foreground/50',
      title: 'Connect to Active Directory',
      status: '● AD disconnected',
      statusClass: 'text-warning',
    },
    {
      name: 'the demo directory',
      connection: DEMO_CONNECTION,
      pill: `${DEMO_CONNECTION.domain}${DEMO_CONNECTION.authenticatedAs}`,
      dot: 'bg-warning',
      title: `${DEMO_CONNECTION.transport} · ${DEMO_CONNECTION.server}`,
      status: '● AD connected',
      statusClass: 'text-success',
    },
    {
      name: 'a directory',
      connection: DIRECTORY,
      pill: `${DIRECTORY.domain}${DIRECTORY.authenticatedAs}`,
      dot: 'bg-success',
      title: `${DIRECTORY.transport} · ${DIRECTORY.server}`,
      status: '● AD connected',
      statusClass: 'text-success',
    },
    {
      name: 'a lost directory connection: as none, with why after it',
      connection: LOST_CONNECTION,
      pill: 'Disconnected – offline mode',
      dot: 'bg-muted-foreground/50',
      title: 'Connect to Active Directory',
      status: '● AD disconnected',
      statusClass: 'text-warning',
      cause: 'The connection to dc1.corp.example.test was lost (a request timed out).',
    },
  ]
  for (const c of cases) {
    test(c.name, () => {
      useSessionStore().connection = c.connection
      const pill = mount(ConnectionPill, { global: { plugins: [router] } })
      expect(pill.text()).toBe(c.pill)
      expect(pill.attributes('title')).toBe(c.title)
      expect(pill.get('span').classes()).toContain(c.dot)
      const bar = mount(StatusBar)
      const status = bar.findAll('span').find((span) => span.text().startsWith('● AD'))
      expect([status?.text(), status?.classes()]).toEqual([c.status, expect.arrayContaining([c.statusClass])])
      const causes = bar.findAll('span').filter((span) => span.text().startsWith('The connection to'))
      expect(causes.map((span) => span.text())).toEqual(c.cause ? [c.cause] : [])
      bar.unmount()
      pill.unmount()
    })
  }

})

describe("the snapshot's age", () => {
  afterEach(() => vi.useRealTimers())

  test('the status bar and the dashboard shown later say the same, and both move on with the time', async () => {
    vi.useFakeTimers({ now: new Date('2026-03-02T10:02:00.000Z'), toFake: ['Date', 'setInterval', 'clearInterval'] })
    installFakeHost({ list_runs: () => [], preview_plan: () => null })
    const session = useSessionStore()
    session.snapshot = {
      id: 1,
      projectId: 'p',
      provider: 'demo',
      domain: DEMO_CONNECTION.domain,
      server: DEMO_CONNECTION.server,
      baseDn: DEMO_CONNECTION.baseDn,
      takenAt: '2026-03-02T10:00:00.000Z',
      userCount: 1200,
      outdated: false,
    }
    const bar = mount(StatusBar)
    const barAge = () => /· (.+)$/.exec(bar.findAll('span').find((s) => s.text().startsWith('Snapshot:'))!.text())![1]
    expect(barAge()).toBe('2 minutes ago')

    // Five minutes on, the dashboard is opened beside the status bar.
    await vi.advanceTimersByTimeAsync(5 * 60_000)
    const dashboard = mount(Dashboard, { global: { plugins: [router] } })
    await vi.advanceTimersByTimeAsync(0)
    const lastRead = () => {
      const label = dashboard.findAll('div').find((d) => d.text() === 'Last read')!
      return label.element.nextElementSibling!.textContent!.trim()
    }
    expect([barAge(), lastRead()]).toEqual(['7 minutes ago', '7 minutes ago'])
    await vi.advanceTimersByTimeAsync(60_000)
    expect([barAge(), lastRead()]).toEqual(['8 minutes ago', '8 minutes ago'])
    dashboard.unmount()
    bar.unmount()
  })
})
