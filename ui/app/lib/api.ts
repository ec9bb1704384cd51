// The command client: the only module that touches the host object that the program's shell puts
// into the page (window.__VEXA_HOST__). Every store and page reaches the back end through `api`.
//
// A command resolves with its parsed reply. It rejects with an ApiException: a command error
// keeps its code and message; anything else (the shell's plain-text rejections, such as a missing
// argument or an unknown command, or a host that is not there) gets the code "internal" with the
// rejection's text as message.

import { ApiException, describe, isApiError } from './errors'
import type {
  AttributeOverview,
  AttributeStats,
  AuditEntry,
  Connection,
  ConnectionProfile,
  ConnectRequest,
  Environment,
  GroupDraft,
  HistoryState,
  NormGroup,
  Plan,
  Preview,
  Project,
  Run,
  RunDetails,
  RunProgress,
  Snapshot,
  SnapshotUser,
} from './types'

interface HostEvent {
  event: string
  payload: unknown
}

interface VexaHost {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (event: HostEvent) => void): Promise<() => void>
  version(): Promise<string>
}

declare global {
  interface Window {
    __VEXA_HOST__?: VexaHost
  }
}

function host(): VexaHost {
  const found = typeof window === 'undefined' ? undefined : window.__VEXA_HOST__
  if (!found) throw new ApiException('internal', 'The Vexa Orrin host is not available')
  return found
}

function toApiException(command: string, rejection: unknown): ApiException {
  if (rejection instanceof ApiException) return rejection
  if (isApiError(rejection)) {
    return new ApiException(describe(rejection.code), describe(rejection.message) || `Command ${command} failed`)
  }
  // An empty rejection would leave the user with an empty toast: name the command instead.
  return new ApiException('internal', describe(rejection) || `Command ${command} failed`)
}

/** Sends one command and returns its parsed reply; throws an ApiException on rejection. */
export async function invokeCommand<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await host().invoke(name, args)) as T
  } catch (rejection) {
    throw toApiException(name, rejection)
  }
}

/** The shell's built-in command that answers the program's version (not a back-end command). */
export const VERSION_COMMAND = 'plugin:app|version'

/** The program's version text, from the shell itself through its invoke function. */
export async function appVersion(): Promise<string> {
  try {
    return (await host().invoke(VERSION_COMMAND, {})) as string
  } catch (rejection) {
    throw toApiException(VERSION_COMMAND, rejection)
  }
}

/**
 * Subscribes to the back end's "run-progress" events; resolves to the function that ends the
 * subscription. Payloads are handed on as they arrive, in emission order.
 */
export async function onRunProgress(callback: (progress: RunProgress) => void): Promise<() => void> {
  try {
    return await host().listen('run-progress', (event) => callback(event.payload as RunProgress))
  } catch (rejection) {
    throw toApiException('listen', rejection)
  }
}

// One method per back-end command, and the run-progress subscription; arguments go positionally
// in, under the command's keys out.
export const api = {
  onRunProgress,

  discoverEnvironment: () => invokeCommand<Environment>('discover_environment'),
  connectDirectory: (request: ConnectRequest) => invokeCommand<Connection>('connect_directory', { request }),
  connectDemo: () => invokeCommand<Connection>('connect_demo'),
  disconnectDirectory: () => invokeCommand<null>('disconnect_directory'),
  connectionStatus: () => invokeCommand<Connection | null>('connection_status'),

  listProjects: () => invokeCommand<Project[]>('list_projects'),
  createProject: (name: string, connection: ConnectionProfile) =>
    invokeCommand<Project>('create_project', { name, connection }),
  updateProject: (id: string, name: string, connection: ConnectionProfile) =>
    invokeCommand<Project>('update_project', { id, name, connection }),
  deleteProject: (id: string) => invokeCommand<null>('delete_project', { id }),

  listPlans: (projectId: string) => invokeCommand<Plan[]>('list_plans', { projectId }),
  createPlan: (projectId: string, name: string) => invokeCommand<Plan>('create_plan', { projectId, name }),
  renamePlan: (planId: string, name: string) => invokeCommand<Plan>('rename_plan', { planId, name }),
  deletePlan: (planId: string) => invokeCommand<null>('delete_plan', { planId }),

  readDirectory: (projectId: string) => invokeCommand<Snapshot>('read_directory', { projectId }),
  latestSnapshot: (projectId: string) => invokeCommand<Snapshot | null>('latest_snapshot', { projectId }),
  listAttributes: (projectId: string, planId: string | null) =>
    invokeCommand<AttributeStats[]>('list_attributes', { projectId, planId }),
  attributeOverview: (projectId: string, planId: string, attribute: string) =>
    invokeCommand<AttributeOverview>('attribute_overview', { projectId, planId, attribute }),
  usersWithValues: (projectId: string, attribute: string, values: string[]) =>
    invokeCommand<SnapshotUser[]>('users_with_values', { projectId, attribute, values }),

  createGroup: (planId: string, draft: GroupDraft) => invokeCommand<NormGroup>('create_group', { planId, draft }),
  updateGroup: (groupId: string, draft: GroupDraft) => invokeCommand<NormGroup>('update_group', { groupId, draft }),
  deleteGroup: (groupId: string) => invokeCommand<null>('delete_group', { groupId }),
  undoPlanEdit: (planId: string) => invokeCommand<HistoryState>('undo_plan_edit', { planId }),
  redoPlanEdit: (planId: string) => invokeCommand<HistoryState>('redo_plan_edit', { planId }),
  planHistoryState: (planId: string) => invokeCommand<HistoryState>('plan_history_state', { planId }),

  previewPlan: (planId: string) => invokeCommand<Preview>('preview_plan', { planId }),
  applyPlan: (planId: string, fingerprint: string, confirmation: string | null) =>
    invokeCommand<Run>('apply_plan', { planId, fingerprint, confirmation }),
  rollbackRun: (runId: number) => invokeCommand<Run>('rollback_run', { runId }),
  redoRun: (runId: number) => invokeCommand<Run>('redo_run', { runId }),
  listRuns: (projectId: string) => invokeCommand<Run[]>('list_runs', { projectId }),
  runDetails: (runId: number) => invokeCommand<RunDetails>('run_details', { runId }),
  auditLog: (projectId: string, runId?: number, limit?: number) =>
    invokeCommand<AuditEntry[]>('audit_log', {
      projectId,
      ...(runId !== undefined ? { runId } : {}),
      ...(limit !== undefined ? { limit } : {}),
    }),
}

export type Api = typeof api
