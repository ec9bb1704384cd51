// A data folder for the browser tests that holds a project, its plan and a snapshot of users
// chosen by the test, without a directory. The driver makes the database (so the schema is the
// program's own), the project and the plan; the snapshot and its users are then written into
// the database file with the sqlite3 command-line tool, as a directory read would store them.

import { spawnSync } from 'node:child_process'
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { Driver, driverBinary } from './harness'

export interface FixtureUser {
  dn: string
  displayName: string
  accountName: string
  attributes: Record<string, string[]>
}

export interface DataFolder {
  /** The folder to start the driver on (its XDG_DATA_HOME). */
  dataHome: string
  projectId: string
  planId: string
}

const quote = (text: string) => `'${text.replaceAll("'", "''")}'`

async function call<T>(driver: Driver, cmd: string, args: unknown): Promise<T> {
  const answer = JSON.parse(await driver.invoke(cmd, JSON.stringify(args))) as { ok: boolean; value?: T; error?: unknown }
  if (!answer.ok) throw new Error(`${cmd} failed: ${JSON.stringify(answer.error)}`)
  return answer.value as T
}

/** Makes the folder; the caller removes it once the driver on it has ended. */
export async function makeDataFolder(domain: string, users: readonly FixtureUser[]): Promise<DataFolder> {
  const dataHome = mkdtempSync(join(tmpdir(), 'vexa-browser-fixture-'))
  const driver = new Driver(driverBinary(), dataHome)
  let projectId: string
  let planId: string
  try {
    const connection = { server: '', port: null, transport: null, domain, username: '', baseDn: null }
    projectId = (await call<{ id: string }>(driver, 'create_project', { name: domain, connection })).id
    planId = (await call<{ id: string }>(driver, 'create_plan', { projectId, name: 'Normalization plan' })).id
  } finally {
    await driver.close()
  }

  const baseDn = domain
    .split('.')
    .map((part) => `DC=${part}`)
    .join(',')
  const sql = [
    'BEGIN;',
    `INSERT INTO snapshots (project_id, provider, domain, server, base_dn, taken_at, user_count) VALUES (${quote(projectId)}, 'demo', ${quote(domain)}, 'fixture', ${quote(baseDn)}, ${quote(new Date().toISOString())}, ${users.length});`,
    ...users.map(
      (user) =>
        `INSERT INTO snapshot_users (snapshot_id, dn, display_name, account_name, attributes) VALUES ((SELECT max(id) FROM snapshots), ${quote(user.dn)}, ${quote(user.displayName)}, ${quote(user.accountName)}, ${quote(JSON.stringify(user.attributes))});`,
    ),
    'COMMIT;',
  ]
    .join('\n')

  const database = join(dataHome, 'app.vexa.orrin', 'vexa-orrin.db')
  const done = spawnSync('sqlite3', ['-bail', database], { input: sql, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 })
  if (done.error) throw done.error
  if (done.status !== 0) throw new Error(`sqlite3 failed (${done.status}): ${done.stderr}`)
  return { dataHome, projectId, planId }
}
