// The records that the back end's commands take and reply with, in their JSON forms. Texts that
// hold times have the form YYYY-MM-DDTHH:MM:SS.mmmZ; ids of projects, plans and groups are UUID
// texts; ids of snapshots, runs, changes and audit entries are numbers.

export type Transport = 'ldaps' | 'startTls' | 'kerberosSealed'
export type AuthMethod = 'explicitCredentials' | 'integratedWindows'
export type ProviderKind = 'demo' | 'activeDirectory'

export interface ConnectionProfile {
  server: string
  port: number | null
  transport: Transport | null
  domain: string
  username: string
  baseDn: string | null
}

export interface Project {
  id: string
  name: string
  connection: ConnectionProfile
  createdAt: string
  updatedAt: string
}

export interface Plan {
  id: string
  projectId: string
  name: string
  groupCount: number
  createdAt: string
  updatedAt: string
}

export interface NormGroup {
  id: string
  planId: string
  attribute: string
  sourceValues: string[]
  targetValue: string
  createdAt: string
  updatedAt: string
}

export interface GroupDraft {
  attribute: string
  sourceValues: string[]
  targetValue: string
}

export interface Snapshot {
  id: number
  projectId: string
  provider: ProviderKind
  domain: string
  server: string
  baseDn: string
  takenAt: string
  userCount: number
  /** A run of the project changed the directory after this snapshot was read. */
  outdated: boolean
}

export interface SnapshotUser {
  dn: string
  displayName: string
  accountName: string
  attributes: Record<string, string[]>
}

export interface AttributeInfo {
  ldapName: string
  displayName: string
  valueType: 'string'
  multiValued: boolean
}

export interface AttributeStats {
  attribute: AttributeInfo
  usersWithValue: number
  uniqueValues: number
  groupedValues: number
}

export interface ValueCount {
  value: string
  userCount: number
  groupId: string | null
}

export interface GroupOverview {
  group: NormGroup
  userCount: number
  changeCount: number
  values: ValueCount[]
}

export interface AttributeOverview {
  attribute: AttributeInfo
  totalUsers: number
  usersWithValue: number
  uniqueValues: number
  groupedValues: number
  ungroupedValues: number
  values: ValueCount[]
  groups: GroupOverview[]
}

export interface PlannedChange {
  userDn: string
  displayName: string
  accountName: string
  ou: string
  attribute: string
  oldValue: string
  newValue: string
  groupId: string
}

export interface PreviewSummary {
  totalChanges: number
  usersAffected: number
  changesPerAttribute: Record<string, number>
  requiresTypedConfirmation: boolean
}

export interface Preview {
  planId: string
  snapshot: Snapshot
  changes: PlannedChange[]
  summary: PreviewSummary
  ungroupedValues: number
  fingerprint: string
  confirmationWord: string
}

export interface HistoryState {
  canUndo: boolean
  canRedo: boolean
}

export type RunStatus = 'inProgress' | 'applied' | 'partiallyApplied' | 'rolledBack' | 'partiallyRolledBack' | 'failed'
export type ChangeState =
  | 'pending'
  | 'applied'
  | 'conflict'
  | 'failed'
  | 'rolledBack'
  | 'rollbackConflict'
  | 'rollbackFailed'
export type RunAction = 'apply' | 'rollback' | 'redo'
export type AuditResult = 'success' | 'conflict' | 'failed'

export interface RunCounts {
  total: number
  pending: number
  applied: number
  conflict: number
  failed: number
  rolledBack: number
  rollbackConflict: number
  rollbackFailed: number
}

export interface Run {
  id: number
  projectId: string
  planId: string
  planName: string
  snapshotId: number
  domain: string
  executedBy: string
  createdAt: string
  finishedAt: string | null
  counts: RunCounts
  status: RunStatus
}

export interface RunChange {
  id: number
  runId: number
  userDn: string
  displayName: string
  ou: string
  attribute: string
  oldValue: string
  newValue: string
  groupId: string
  targetAdded: boolean
  state: ChangeState
  message: string | null
  updatedAt: string
}

export interface RunDetails {
  summary: Run
  changes: RunChange[]
}

export interface AuditEntry {
  id: number
  runId: number
  changeId: number
  timestamp: string
  action: RunAction
  executedBy: string
  userDn: string
  displayName: string
  attribute: string
  beforeValue: string
  afterValue: string
  groupId: string
  result: AuditResult
  message: string | null
}

export interface RunProgress {
  runId: number
  action: RunAction
  done: number
  total: number
}

export interface Connection {
  provider: ProviderKind
  domain: string
  server: string
  baseDn: string
  authenticatedAs: string
  transport: string
  connectedAt: string
  /**
   * Only in the reply of connection_status, and only once the program has ended the connection
   * itself: why ("a request timed out"). Such a connection serves nothing until a new sign-in.
   */
  lost?: string
}

export interface Environment {
  domainJoined: boolean
  dnsDomain: string | null
  netbiosDomain: string | null
  domainController: string | null
  currentWindowsUser: string | null
  integratedAuthAvailable: boolean
  notes: string[]
}

export interface ConnectRequest {
  server: string
  port: number | null
  transport: Transport
  authMethod: AuthMethod
  domain: string
  username: string
  password: string | null
  baseDn: string | null
}
