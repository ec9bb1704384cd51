import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, test } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import ConnectionPill from '~/components/frame/ConnectionPill.vue'
import StatusBar from '~/components/frame/StatusBar.vue'
import type { Connection } from '~/lib/types'
import { useSessionStore } from '~/stores/session'
import { DEMO_CONNECTION, LOST_CONNECTION } from './fake-backend'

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
    })
  }

})
