// A small in-memory back end behind the fake host: projects, plans, snapshots and a connection,
// enough for the stores' start-up and selection rules.
import type { AttributeStats, Connection, Plan, Project, Snapshot } from '~/lib/types'
import { installFakeHost, type FakeHost } from './fake-host'

const TIME = '2025-06-01T12:00:00.000Z'

export const DEMO_CONNECTION: Connection = {
  provider: 'demo',
  domain: 'EXAMPLE.TEST',
  server: 'in-memory',
  baseDn: 'dc=example,dc=test',
  authenticatedAs: 'EXAMPLE\\demo.admin',
  transport: 'In-memory demo directory (no network)',
  connectedAt: TIME,
}

/** A directory connection as connection_status reports it once a time-out has ended it. */
export const LOST_CONNECTION: Connection = {
  provider: 'activeDirectory',
  domain: 'CORP.EXAMPLE.TEST',
  server: 'dc1.corp.example.test',
  baseDn: 'DC=corp,DC=example,DC=test',
  authenticatedAs: 'CORP\\admin',
  transport: 'LDAPS (TLS, certificate validated)',
  connectedAt: TIME,
  lost: 'a request timed out',
}

export class FakeBackend {
  projects: Project[] = []
  plans: Plan[] = []
  snapshots: Snapshot[] = []
  connection: Connection | null = null
  private counter = 0
  readonly host: FakeHost

  constructor() {
    this.host = installFakeHost({
      discover_environment: () => ({
        domainJoined: false,
        dnsDomain: null,
        netbiosDomain: null,
        domainController: null,
        currentWindowsUser: null,
        integratedAuthAvailable: true,
        notes: [],
      }),
      connection_status: () => this.connection,
      connect_demo: () => (this.connection = DEMO_CONNECTION),
      list_projects: () => this.projects,
      create_project: (a) => this.addProject(a.name as string, a.connection as Project['connection']),
      list_plans: (a) => this.plans.filter((p) => p.projectId === a.projectId),
      create_plan: (a) => this.addPlan(a.projectId as string, a.name as string),
      latest_snapshot: (a) => this.snapshots.filter((s) => s.projectId === a.projectId).at(-1) ?? null,
      list_attributes: () => [stats('department', 3, 2)],
      read_directory: (a) => {
        if (!this.connection) throw { code: 'notConnected', message: 'Not connected to a directory' }
        return this.addSnapshot(a.projectId as string)
      },
      plan_history_state: () => ({ canUndo: false, canRedo: false }),
    })
  }

  private id(): string {
    this.counter += 1
    return `00000000-0000-4000-8000-${String(this.counter).padStart(12, '0')}`
  }

  addProject(name: string, connection: Project['connection'] = emptyConnection()): Project {
    const project = { id: this.id(), name, connection, createdAt: TIME, updatedAt: TIME }
    this.projects.push(project)
    return project
  }

  addPlan(projectId: string, name: string): Plan {
    const plan = { id: this.id(), projectId, name, groupCount: 0, createdAt: TIME, updatedAt: TIME }
    this.plans.push(plan)
    return plan
  }

  addSnapshot(projectId: string): Snapshot {
    const snapshot: Snapshot = {
      id: this.snapshots.length + 1,
      projectId,
      provider: 'demo',
      domain: DEMO_CONNECTION.domain,
      server: 'in-memory',
      baseDn: DEMO_CONNECTION.baseDn,
      takenAt: TIME,
      userCount: 1200,
      outdated: false,
    }
    this.snapshots.push(snapshot)
    return snapshot
  }
}

export function emptyConnection(): Project['connection'] {
  return { server: '', port: null, transport: null, domain: '', username: '', baseDn: null }
}

export function stats(ldapName: string, unique: number, grouped: number): AttributeStats {
  return {
    attribute: { ldapName, displayName: ldapName, valueType: 'string', multiValued: false },
    usersWithValue: unique,
    uniqueValues: unique,
    groupedValues: grouped,
  }
}
