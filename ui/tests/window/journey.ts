// The hooks and readers that every journey file shares. Each file is a test run of its own, next to
// the others: it starts its own virtual display and, when it signs in to a directory, its own
// slapd and KDC; each test starts the programs it drives (a restart on the same data folder is a
// new program), and they end with the test.

import { afterAll, afterEach, beforeAll, expect } from 'vitest'
import type { WebElement } from 'selenium-webdriver'
import { DirectoryServers } from '../browser/directory-servers'
import { Display, Program, waitFor, type ProgramOptions } from './program'

export interface Journeys {
  /** The file's display. */
  display(): Display
  /** The file's directory servers (only when the file asked for them). */
  servers(): DirectoryServers
  /** Starts the program on the file's display; it ends with the current test. */
  start(options?: ProgramOptions): Promise<Program>
  /** Ends `program` as a user does and starts it again on the same data folder, with `changes` to its options. */
  restart(program: Program, changes?: Omit<ProgramOptions, 'dataHome'>): Promise<Program>
}

/**
 * Registers the file's hooks: the display (and the directory servers with `users` generated users,
 * when given) before the first test, stopped after the last; after each test, every program that
 * it started ended, a failed test's last page and the programs' output printed, and the test
 * failed by any error that a page threw and did not catch.
 */
export function useJourneys(settings: { users?: number } = {}): Journeys {
  let display: Display | null = null
  let servers: DirectoryServers | null = null
  let programs: Program[] = []

  beforeAll(async () => {
    if (settings.users !== undefined) servers = DirectoryServers.start(settings.users)
    display = await Display.start()
  })
  afterAll(() => {
    display?.stop()
    servers?.stop()
  })

  afterEach(async (context) => {
    const started = programs
    programs = []
    const last = started.at(-1)
    if (context.task.result?.state === 'fail' && last) {
      const shown = await last.text().catch((e: Error) => `(unreadable: ${e.message})`)
      process.stdout.write(
        `page at the failure: ${await last.path().catch(() => '?')}\n${shown.slice(0, 2000)}\n` +
          started.map((p, i) => `the output of program ${i + 1}: ${p.output().slice(-3000) || '(nothing)'}\n`).join(''),
      )
    }
    for (const program of started.reverse()) await program.close()
    expect(started.flatMap((program) => program.pageErrors())).toEqual([])
  })

  return {
    display() {
      if (!display) throw new Error('the display has not started')
      return display
    },
    servers() {
      if (!servers) throw new Error('this file started no directory servers')
      return servers
    },
    async start(options) {
      const program = await Program.start(this.display(), options)
      programs.push(program)
      return program
    },
    async restart(program, changes) {
      const next = await program.restart(changes)
      programs.push(next)
      return next
    },
  }
}

/**
 * Fills the connect form for a password sign-in as Alice (her full DN, no domain: slapd binds DNs
 * only) to the file's slapd on localhost, with the radio button of `transport` chosen.
 */
export async function fillPasswordSignIn(
  p: Program,
  servers: DirectoryServers,
  transport: 'LDAPS (636)' | 'StartTLS (389)',
  password = servers.value('USER_PASSWORD'),
): Promise<void> {
  await p.at('/connect', 'Connect to Active Directory')
  await p.type('#server', 'localhost')
  await p.click('radio', transport, { partial: true })
  await p.type('#port', servers.value(transport === 'LDAPS (636)' ? 'LDAPS_PORT' : 'LDAP_PORT'))
  await p.type('#domain', '')
  await p.type('#username', servers.value('USER_DN'))
  await p.type('#password', password)
}

/** Connects the demo directory from the connect page and goes on to the dashboard. */
export async function connectDemo(p: Program): Promise<void> {
  await p.at('/connect', 'Connect to Active Directory')
  await p.click('button', 'Try with demo directory')
  await p.click('button', 'Continue')
  await p.at('/', 'Dashboard')
}

/** Signs in as Alice with her password and goes on to the dashboard. */
export async function signIn(p: Program, servers: DirectoryServers, transport: 'LDAPS (636)' | 'StartTLS (389)'): Promise<void> {
  await fillPasswordSignIn(p, servers, transport)
  await p.click('button', 'Connect')
  await p.find('heading', 'Connected to CORP.EXAMPLE.TEST', { ms: 60_000 })
  await p.click('button', 'Continue')
  await p.at('/', 'Dashboard')
}

/**
 * On the Department page (opened from the side bar): `values` selected, the first with a click and
 * the others with Ctrl+click, grouped with Ctrl+G under the target that the dialog proposes.
 */
export async function groupDepartments(p: Program, values: string[]): Promise<void> {
  await p.follow(/^Department \d/, '/attributes/department', 'Department')
  for (const [index, value] of values.entries()) {
    const row = await p.find('row', new RegExp(`^${value} Ungrouped \\d+$`))
    if (index === 0) await p.clickOn(row)
    else await p.clickWith('Control', row)
  }
  await p.press('Control+g')
  const dialog = await p.find('dialog', 'Create normalization group', { partial: true })
  await p.click('button', 'Create group', { within: dialog })
  await p.find('heading', /^Groups \([1-9]\d*\)$/)
}

/**
 * On the review page (opened from the side bar): the apply dialog of `changes` changes opened and
 * its typed confirmation given.
 */
export async function confirmApply(p: Program, changes: number): Promise<WebElement> {
  await p.follow('Review & apply', '/preview', 'Normalization preview')
  await p.click('button', `Apply ${changes} changes`)
  const dialog = await p.find('dialog', 'Apply changes to Active Directory')
  await p.type('#apply-confirm', 'APPLY')
  return dialog
}

/**
 * A back-end command called from the window's page, through the same host object that the front
 * end uses: for checks of what the back end holds, never for the steps of a journey.
 */
export function call<T>(p: Program, command: string, args: Record<string, unknown> = {}): Promise<T> {
  return p.script<T>('return window.__VEXA_HOST__.invoke(arguments[0], arguments[1])', command, args)
}

/**
 * The toast titled `title`, once it is shown: its tone in its role (an error is an alert) and its
 * detail. Checks poll it, so that a detail still being filled in is waited for too.
 */
export async function toast(p: Program, title: string): Promise<{ role: string | null; detail: string }> {
  const found = await p.script<{ role: string | null; detail: string } | null>(
    `for (const item of document.querySelectorAll('[aria-live="polite"] > div')) {
       if ((item.querySelector('.font-medium')?.textContent ?? '').trim() !== arguments[0]) continue
       return { role: item.getAttribute('role'), detail: (item.querySelector('[data-selectable]')?.textContent ?? '').trim() }
     }
     return null`,
    title,
  )
  if (found === null) throw new Error(`no toast "${title}"`)
  return found
}

/** The page's Stat panels as label → shown value. */
export function stats(p: Program): Promise<Record<string, string>> {
  return p.script(
    `return Object.fromEntries([...document.querySelectorAll('main section > div:has(> div.uppercase)')].map((node) =>
       [node.children[0].textContent.trim(), node.children[1].textContent.trim()]))`,
  )
}

/** The panel (a `section`) whose heading is `title`, once it is shown. */
export function panel(p: Program, title: string): Promise<WebElement> {
  return waitFor(`the panel "${title}"`, () =>
    p.script<WebElement | null>(
      `return [...document.querySelectorAll('section')].find((s) => s.querySelector('h2')?.textContent.trim() === arguments[0]) ?? null`,
      title,
    ),
  )
}

/**
 * From now on, every state in which a dialog's progress bar is drawn ("done/total width"), in
 * order; the returned function reads them.
 */
export async function watchProgressBar(p: Program): Promise<() => Promise<string[]>> {
  await p.script(`
    const seen = []
    window.__vexaBar = seen
    new MutationObserver(() => {
      const bar = document.querySelector('[role="dialog"] [role="progressbar"]')
      if (!bar) return
      const state = bar.getAttribute('aria-valuenow') + '/' + bar.getAttribute('aria-valuemax') + ' ' + bar.firstElementChild.style.width
      if (seen.at(-1) !== state) seen.push(state)
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true })`)
  return () => p.script<string[]>('return window.__vexaBar.slice()')
}

/** A DN as slapd writes the DNs that it answers with: its attribute names in lower case. */
export const slapdSpelling = (dn: string) => dn.replace(/(^|,)(CN|DC)=/g, (m) => m.toLowerCase())

/** The texts squeezed as accessible names are. */
export const squeeze = (text: string | null) => (text ?? '').replace(/\s+/g, ' ').trim()
