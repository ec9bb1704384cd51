// The session: the detected environment, the directory connection, the projects with the selected
// project's plans, its newest snapshot and its attribute statistics. The selected project and plan
// are kept under dql.projectId and dql.planId, so that a restart opens them again; an id that no
// longer exists is replaced by the first of its list while loading.
//
// Actions do not catch: a failed command reaches the caller as an ApiException, and the values
// of a step whose commands ran in parallel are stored only when all of them succeeded.
//
// A connection that has ended without a disconnect (the server closed it, a request to the
// directory timed out) stays in `connection`, with `lost` saying why, until a new sign-in: it is
// not `connected`, and the pages show it as they show no connection, with `lostCause` as a line of
// its own. The back end tells the page nothing by itself: the store learns of it by asking for the
// connection status again (refreshConnection), after a directory command has failed and, while a
// directory connection is live, every few seconds (useConnectionWatch).

import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '~/lib/api'
import { PLAN_ID_KEY, PROJECT_ID_KEY, readStoredId, writeStored } from '~/lib/storage'
import type {
  AttributeStats,
  Connection,
  ConnectionProfile,
  ConnectRequest,
  Environment,
  Plan,
  Project,
  Snapshot,
} from '~/lib/types'

/** The plan that every new project starts with. */
export const FIRST_PLAN_NAME = 'Normalization plan'

export function emptyProfile(): ConnectionProfile {
  return { server: '', port: null, transport: null, domain: '', username: '', baseDn: null }
}

export const useSessionStore = defineStore('session', () => {
  const environment = ref<Environment | null>(null)
  const connection = ref<Connection | null>(null)
  const projects = ref<Project[]>([])
  const projectId = ref<string | null>(readStoredId(PROJECT_ID_KEY))
  const plans = ref<Plan[]>([])
  const planId = ref<string | null>(readStoredId(PLAN_ID_KEY))
  const snapshot = ref<Snapshot | null>(null)
  const attributes = ref<AttributeStats[]>([])
  // The reads that run; `reading` is true while there is one, however they overlap.
  const readsRunning = ref(0)
  const reading = computed(() => readsRunning.value > 0)

  const connected = computed(() => connection.value !== null && !connection.value.lost)
  const connectionLost = computed(() => Boolean(connection.value?.lost))
  /**
   * Why the connection was lost, in the words of the back end's refusals, for every place that
   * shows it; null while there is no lost connection.
   */
  const lostCause = computed(() => {
    const current = connection.value
    return current?.lost ? `The connection to ${current.server} was lost (${current.lost}).` : null
  })
  const project = computed(() => projects.value.find((p) => p.id === projectId.value) ?? null)
  const plan = computed(() => plans.value.find((p) => p.id === planId.value) ?? null)
  const isDemo = computed(() => connection.value?.provider === 'demo')

  /** The start-up load: environment, connection and projects, then the selected project's data. */
  async function init(): Promise<void> {
    const [env, status, list] = await Promise.all([
      api.discoverEnvironment(),
      api.connectionStatus(),
      api.listProjects(),
    ])
    environment.value = env
    connection.value = status
    projects.value = list
    if (!list.some((p) => p.id === projectId.value)) projectId.value = list[0]?.id ?? null
    await loadProjectData()
  }

  /** Loads the selected project's plans, newest snapshot and attribute statistics. */
  async function loadProjectData(): Promise<void> {
    writeStored(PROJECT_ID_KEY, projectId.value)
    const id = projectId.value
    if (id === null) {
      plans.value = []
      snapshot.value = null
      attributes.value = []
      selectPlan(null)
      return
    }
    const [planList, latest] = await Promise.all([api.listPlans(id), api.latestSnapshot(id)])
    plans.value = planList
    snapshot.value = latest
    if (!planList.some((p) => p.id === planId.value)) selectPlan(planList[0]?.id ?? null)
    await refreshAttributes()
  }

  async function refreshAttributes(): Promise<void> {
    const id = projectId.value
    if (id === null || snapshot.value === null) {
      attributes.value = []
      return
    }
    attributes.value = await api.listAttributes(id, planId.value)
  }

  async function refreshPlans(): Promise<void> {
    const id = projectId.value
    if (id === null) return
    plans.value = await api.listPlans(id)
  }

  /** Selects a plan (null: none) and remembers it; loads nothing. */
  function selectPlan(id: string | null): void {
    planId.value = id
    writeStored(PLAN_ID_KEY, id)
  }

  async function selectProject(id: string | null): Promise<void> {
    projectId.value = id
    await loadProjectData()
  }

  async function connect(request: ConnectRequest): Promise<Connection> {
    const made = await api.connectDirectory(request)
    connection.value = made
    return made
  }

  async function connectDemo(): Promise<Connection> {
    const made = await api.connectDemo()
    connection.value = made
    return made
  }

  async function disconnect(): Promise<void> {
    await api.disconnectDirectory()
    connection.value = null
  }

  /**
   * Asks for the connection status again, after a directory command failed: the connection may
   * have been lost meanwhile. A connect or disconnect that answered in the meantime wins over this
   * answer; a failure of the question itself changes nothing.
   */
  async function refreshConnection(): Promise<void> {
    const asked = connection.value
    try {
      const status = await api.connectionStatus()
      if (connection.value === asked) connection.value = status
    } catch {
      // the connection stays as it was shown
    }
  }

  /** Creates a project with its first plan and selects both. */
  async function createProject(name: string, profile: ConnectionProfile = emptyProfile()): Promise<Project> {
    const created = await api.createProject(name, profile)
    await api.createPlan(created.id, FIRST_PLAN_NAME)
    projects.value = await api.listProjects()
    await selectProject(created.id)
    return created
  }

  // The project that ensureProject is making, while it makes it: a caller that comes meanwhile
  // (the second click of a double-click, a read beside a Continue) gets the same project instead
  // of a second one, which the user could not remove.
  let projectInMaking: Promise<Project> | null = null

  /** The selected project, else a new one named after the connected domain. */
  async function ensureProject(): Promise<Project> {
    if (project.value !== null) return project.value
    if (projectInMaking === null) {
      const current = connection.value
      projectInMaking = createProject(current?.domain ?? 'Local project', {
        ...emptyProfile(),
        server: current?.provider === 'activeDirectory' ? current.server : '',
        domain: current?.domain ?? '',
        baseDn: current?.baseDn ?? null,
      }).finally(() => {
        projectInMaking = null
      })
    }
    return projectInMaking
  }

  /** Creates a plan in the selected project and selects it; without a project, does nothing. */
  async function createPlan(name: string): Promise<Plan | null> {
    const id = projectId.value
    if (id === null) return null
    const created = await api.createPlan(id, name)
    await refreshPlans()
    selectPlan(created.id)
    await refreshAttributes()
    return created
  }

  /**
   * Reads the directory into a new snapshot of the selected (or a new) project. `reading` is set
   * before the project is made sure of, so that a read which first has to create the project
   * counts as running from its first moment.
   */
  async function readDirectory(): Promise<Snapshot> {
    readsRunning.value += 1
    try {
      const target = await ensureProject()
      let taken: Snapshot
      try {
        taken = await api.readDirectory(target.id)
      } catch (failure) {
        await refreshConnection()
        throw failure
      }
      snapshot.value = taken
      await refreshAttributes()
      return taken
    } finally {
      readsRunning.value -= 1
    }
  }

  /**
   * After an apply, rollback or redo: reads the directory again, so that every run is followed
   * by a fresh snapshot. Without a connection (or with a lost one) or a project it does nothing;
   * failures are ignored.
   */
  async function refreshAfterRun(): Promise<void> {
    if (!connected.value || projectId.value === null) return
    try {
      await readDirectory()
    } catch {
      // the run itself succeeded; the next read will bring the snapshot up to date
    }
  }

  return {
    environment,
    connection,
    projects,
    projectId,
    plans,
    planId,
    snapshot,
    attributes,
    reading,
    connected,
    connectionLost,
    lostCause,
    project,
    plan,
    isDemo,
    init,
    loadProjectData,
    refreshAttributes,
    refreshPlans,
    selectPlan,
    selectProject,
    connect,
    connectDemo,
    disconnect,
    refreshConnection,
    createProject,
    ensureProject,
    createPlan,
    readDirectory,
    refreshAfterRun,
  }
})
