// The real directory servers of tests/fixtures/directory_servers (slapd with TLS and a KDC, on
// loopback, in a private folder), for the browser tests that sign in to a directory. They stop with
// stop(), or with the test process in any way it ends.

import { spawnSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

const SCRIPT = fileURLToPath(new URL('../../../tests/fixtures/directory_servers', import.meta.url))

export class DirectoryServers {
  private paused = false

  private constructor(private readonly values: Record<string, string>) {}

  /** Starts both servers with `users` generated users besides Alice, Reader and Bob. */
  static start(users = 0): DirectoryServers {
    const started = spawnSync(SCRIPT, ['start', '--users', String(users), '--owner-pid', String(process.pid)], {
      encoding: 'utf8',
    })
    if (started.status !== 0) throw new Error(`the directory servers did not start:\n${started.stderr}`)
    const values: Record<string, string> = {}
    for (const line of started.stdout.split('\n')) {
      const eq = line.indexOf('=')
      if (eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1)
    }
    return new DirectoryServers(values)
  }

  /** A value that the start printed (LDAPS_PORT, CA_FILE, USER_DN, USER_PASSWORD, ...). */
  value(key: string): string {
    const found = this.values[key]
    if (found === undefined) throw new Error(`the directory servers printed no ${key}`)
    return found
  }

  /**
   * What slapd holds now, read past the program as the Manager: every entry below the base DN
   * that has `attribute`, as its DN and the attribute's values (in the case slapd keeps them).
   */
  valuesOf(attribute: string): Map<string, string[]> {
    const read = spawnSync(
      'ldapsearch',
      ['-x', '-LLL', '-o', 'ldif-wrap=no', '-H', `ldap://127.0.0.1:${this.value('LDAP_PORT')}`, '-D', this.value('MANAGER_DN'),
        '-w', this.value('MANAGER_PASSWORD'), '-b', this.value('BASE_DN'), `(${attribute}=*)`, attribute],
      { encoding: 'utf8', env: { ...process.env, LDAPNOINIT: '1' } },
    )
    if (read.status !== 0) throw new Error(`ldapsearch failed: ${read.stderr}`)
    const entries = new Map<string, string[]>()
    for (const block of read.stdout.split(/\n\n+/)) {
      let dn: string | null = null
      const values: string[] = []
      for (const line of block.split('\n')) {
        const match = /^([^:]+)(::?) ?(.*)$/.exec(line)
        if (!match) continue
        const text = match[2] === '::' ? Buffer.from(match[3]!, 'base64').toString('utf8') : match[3]!
        if (match[1] === 'dn') dn = text
        else if (match[1]!.toLowerCase() === attribute.toLowerCase()) values.push(text)
      }
      if (dn !== null) entries.set(dn, values)
    }
    return entries
  }

  /** slapd stops answering (SIGSTOP) until resume(). */
  pause(): void {
    process.kill(this.slapdPid(), 'SIGSTOP')
    this.paused = true
  }

  resume(): void {
    if (!this.paused) return
    process.kill(this.slapdPid(), 'SIGCONT')
    this.paused = false
  }

  /** slapd ends (SIGKILL, closing every connection) and starts again on the same ports and data. */
  restartSlapd(): void {
    for (const step of ['stop-slapd', 'start-slapd']) {
      const done = spawnSync(SCRIPT, [step, this.value('DIR')], { encoding: 'utf8' })
      if (done.status !== 0) throw new Error(`${step} failed:\n${done.stderr}`)
    }
  }

  stop(): void {
    this.resume()
    spawnSync(SCRIPT, ['stop', this.value('DIR')])
  }

  private slapdPid(): number {
    return Number(readFileSync(this.value('SLAPD_PID_FILE'), 'utf8').trim())
  }
}
