// The program that users start, as the host of these tests: the real vexa-orrin (its GTK window,
// its extension of WebKit's page process and its own back end) under a virtual display, driven
// through WebKit's WebDriver service (WebKitWebDriver, Debian's webkit2gtk-driver) with a
// WebDriver client from npm. Clicks and typing are the real input events that WebKit's automation
// sends the window.
//
// The service starts the program itself, with --automation (the one option that lets an
// automation session in; a user's start never passes it), in the environment that the service was
// started with: each program gets a service of its own, with its own data folder. A program that
// is to trust the tests' CA runs in a private mount namespace in which the system trust store's
// file also holds that CA (launch-program.sh); the program itself is not changed for it.
//
// Environment: VEXA_PROGRAM (the vexa-orrin binary, required), VEXA_WEBDRIVER (default
// /usr/bin/WebKitWebDriver), VEXA_XVFB (default Xvfb).

import { spawn, spawnSync, type ChildProcess } from 'node:child_process'
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { Builder, By, Capabilities, type WebDriver, type WebElement } from 'selenium-webdriver'
import { afterAll, afterEach, beforeAll } from 'vitest'
import { DirectoryServers } from '../browser/directory-servers'

const LAUNCHER = fileURLToPath(new URL('./launch-program.sh', import.meta.url))
const SYSTEM_TRUST_STORE = '/etc/ssl/certs/ca-certificates.crt'

/** The program under test (VEXA_PROGRAM). */
export function programBinary(): string {
  const binary = process.env.VEXA_PROGRAM
  if (!binary) throw new Error('VEXA_PROGRAM must name the vexa-orrin binary')
  return binary
}

/** Resolves after `ms` milliseconds: the interval of a poll, never a wait for what it checks. */
const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

/** Polls `probe` until it gives a value that is not null, undefined or false, or throws at the deadline. */
export async function waitFor<T>(what: string, probe: () => Promise<T | null | undefined | false>, ms = 30_000): Promise<T> {
  const deadline = Date.now() + ms
  let last: unknown = null
  for (;;) {
    try {
      const value = await probe()
      if (value !== null && value !== undefined && value !== false) return value
    } catch (error) {
      last = error
    }
    if (Date.now() > deadline) throw new Error(`waited ${ms} ms for ${what}${last ? `: ${String(last)}` : ''}`)
    await pause(50)
  }
}

/** A free TCP port on loopback, as the system picks one. */
function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.unref()
    server.on('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const address = server.address()
      server.close(() => (typeof address === 'object' && address ? resolve(address.port) : reject(new Error('no port'))))
    })
  })
}

/** One X server of its own (Xvfb picks a free display itself), for one test file. */
export class Display {
  private constructor(
    readonly name: string,
    private readonly process: ChildProcess,
  ) {}

  static async start(): Promise<Display> {
    const xvfb = process.env.VEXA_XVFB ?? 'Xvfb'
    const child = spawn(xvfb, ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    })
    const errors: string[] = []
    child.stderr!.setEncoding('utf8').on('data', (chunk: string) => errors.push(chunk))
    const number = await new Promise<string>((resolve, reject) => {
      let text = ''
      const displayfd = child.stdio[3] as NodeJS.ReadableStream
      displayfd.setEncoding('utf8')
      displayfd.on('data', (chunk: string) => {
        text += chunk
        if (text.includes('\n')) resolve(text.trim())
      })
      child.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}: ${errors.join('')}`)))
    })
    return new Display(`:${number}`, child)
  }

  stop(): void {
    this.process.kill('SIGKILL')
  }
}

export interface ProgramOptions {
  /** The data folder (XDG_DATA_HOME) to start on; by default a fresh one, removed at close. */
  dataHome?: string
  /** A CA file that the program finds in the system trust store, beside the system's own CAs. */
  trustedCa?: string
  /** More environment for the program (the Kerberos fixture's, say). */
  env?: Record<string, string>
}

/** The children of a process, from the kernel's list of them. */
function childrenOf(pid: number): number[] {
  const found: number[] = []
  let tasks: string[] = []
  try {
    tasks = readdirSync(`/proc/${pid}/task`)
  } catch {
    return found
  }
  for (const task of tasks) {
    try {
      const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim()
      if (text) found.push(...text.split(/\s+/).map(Number))
    } catch {
      // the task ended meanwhile
    }
  }
  return found
}

function commandOf(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] ?? ''
  } catch {
    return ''
  }
}

/**
 * The real program in its window, with the WebDriver session that drives it. `driver` is the
 * session; the helpers below read and act on the page as a user does.
 */
export class Program {
  readonly dataHome: string
  private readonly ownsDataHome: boolean
  private readonly scratch: string
  private readonly service: ChildProcess
  private readonly serviceOutput: string[] = []
  private session: WebDriver | null = null
  private ended = false

  private constructor(
    display: Display,
    private readonly port: number,
    private readonly options: ProgramOptions,
  ) {
    this.ownsDataHome = options.dataHome === undefined
    this.dataHome = options.dataHome ?? mkdtempSync(join(tmpdir(), 'vexa-window-data-'))
    this.scratch = mkdtempSync(join(tmpdir(), 'vexa-window-run-'))
    const asan = process.env.ASAN_OPTIONS
    this.service = spawn(process.env.VEXA_WEBDRIVER ?? '/usr/bin/WebKitWebDriver', [`--port=${port}`], {
      env: {
        ...process.env,
        DISPLAY: display.name,
        XDG_DATA_HOME: this.dataHome,
        // The program ends with _exit (no leak check); nss_wrapper, when the fixture preloads it,
        // comes before the sanitizer's runtime.
        ASAN_OPTIONS: `${asan ? `${asan}:` : ''}detect_leaks=0:verify_asan_link_order=0`,
        NO_AT_BRIDGE: '1',
        ...options.env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    for (const stream of [this.service.stdout!, this.service.stderr!]) {
      stream.setEncoding('utf8').on('data', (chunk: string) => this.serviceOutput.push(chunk))
    }
  }

  /** Starts the program on `display` and the session that drives it; resolves once its first page shows. */
  static async start(display: Display, options: ProgramOptions = {}): Promise<Program> {
    const port = await freePort()
    const program = new Program(display, port, options)
    try {
      await program.open()
    } catch (error) {
      await program.close().catch(() => {})
      throw error
    }
    return program
  }

  private async open(): Promise<void> {
    const base = `http://127.0.0.1:${this.port}`
    await waitFor('the WebDriver service', async () => {
      const status = (await (await fetch(`${base}/status`)).json()) as { value?: { ready?: boolean } }
      return status.value?.ready === true
    })
    const args = [programBinary()]
    if (this.options.trustedCa) {
      const bundle = join(this.scratch, 'ca-certificates.crt')
      writeFileSync(bundle, `${readFileSync(SYSTEM_TRUST_STORE, 'utf8')}\n${readFileSync(this.options.trustedCa, 'utf8')}`)
      args.push('--trust-bundle', bundle)
    }
    args.push('--', '--automation')
    const capabilities = new Capabilities({
      browserName: 'vexa-orrin',
      'webkitgtk:browserOptions': { binary: LAUNCHER, args },
    })
    this.session = await new Builder().usingServer(base).withCapabilities(capabilities).build()
    await waitFor('the first page', () => this.script<boolean>('return document.querySelector("#__nuxt")?.childElementCount > 0'), 60_000)
  }

  get driver(): WebDriver {
    if (!this.session) throw new Error('the program has no session')
    return this.session
  }

  /** What the WebDriver service and the program wrote to their output so far. */
  output(): string {
    return this.serviceOutput.join('')
  }

  /** The program's process id: the child that the service started (the launcher execs it). */
  pid(): number {
    const found = childrenOf(this.service.pid!).find((pid) => commandOf(pid).endsWith('vexa-orrin'))
    if (found === undefined) throw new Error('the program is not running')
    return found
  }

  /** Whether the program's process is still there. */
  running(): boolean {
    return childrenOf(this.service.pid!).some((pid) => commandOf(pid).endsWith('vexa-orrin'))
  }

  /** The process id of WebKit's page process of the window. */
  pageProcess(): number {
    const found = childrenOf(this.pid()).find((pid) => commandOf(pid).endsWith('WebKitWebProcess'))
    if (found === undefined) throw new Error('the window has no page process')
    return found
  }

  /** Runs `body` in the page (a function body; `arguments` holds `args`) and gives its result. */
  script<T>(body: string, ...args: unknown[]): Promise<T> {
    return this.driver.executeScript(body, ...args) as Promise<T>
  }

  /**
   * A back-end command called from the page through the host object that the front end uses (for
   * a test's set-up and for reading the record); resolves with its answer, rejects with its error.
   */
  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const answer = await this.driver.executeAsyncScript<{ ok: boolean; value: unknown }>(
      `const done = arguments[arguments.length - 1]
       window.__VEXA_HOST__.invoke(arguments[0], arguments[1]).then((value) => done({ ok: true, value }), (error) => done({ ok: false, value: error }))`,
      cmd,
      args,
    )
    if (!answer.ok) throw new Error(`${cmd} failed: ${JSON.stringify(answer.value)}`)
    return answer.value as T
  }

  /** The page's address, without the program's origin (/connect, /attributes/department). */
  async path(): Promise<string> {
    return new URL(await this.driver.getCurrentUrl()).pathname
  }

  /** The page's visible text, blanks squeezed. */
  async text(scope?: WebElement): Promise<string> {
    const raw = await this.script<string>('return (arguments[0] ?? document.body).innerText', scope ?? null)
    return raw.replace(/\s+/g, ' ').trim()
  }

  /**
   * The visible element of `role` whose accessible name is `name` (exactly, blanks squeezed; or
   * containing it with `partial`; or matching it when it is a RegExp), inside `within` when given;
   * waits until there is one.
   */
  async find(role: Role, name: Name, options: { within?: WebElement; partial?: boolean; ms?: number } = {}): Promise<WebElement> {
    return waitFor(`the ${role} "${String(name)}"`, () => this.lookUp(role, name, options), options.ms)
  }

  /** Whether such an element is shown right now. */
  async shows(role: Role, name: Name, options: { within?: WebElement; partial?: boolean } = {}): Promise<boolean> {
    return (await this.lookUp(role, name, options)) !== null
  }

  private lookUp(role: Role, name: Name, options: { within?: WebElement; partial?: boolean }): Promise<WebElement | null> {
    const [mode, text, flags] =
      name instanceof RegExp ? ['pattern', name.source, name.flags] : [options.partial ? 'partial' : 'exact', name, '']
    return this.script<WebElement | null>(FIND_BY_ROLE, role, mode, text, flags, options.within ?? null)
  }

  /** The element that `css` selects, once it is there. */
  async css(selector: string, within?: WebElement): Promise<WebElement> {
    return waitFor(`"${selector}"`, async () => {
      const found = await (within ?? this.driver).findElements(By.css(selector))
      return found[0] ?? null
    })
  }

  /** Clicks the control once it is enabled, as a user's mouse does. */
  async click(role: Role, name: Name, options: { within?: WebElement; partial?: boolean } = {}): Promise<void> {
    const element = await this.find(role, name, options)
    await waitFor(`the ${role} "${String(name)}" enabled`, () => element.isEnabled())
    await element.click()
  }

  /** Types `text` into the field that `selector` names, after clearing it, as a user's keyboard does. */
  async type(selector: string, text: string): Promise<void> {
    const field = await this.css(selector)
    await field.clear()
    if (text !== '') await field.sendKeys(text)
  }

  /** Waits for the page at `path` and, when given, its heading. */
  async at(path: string, heading?: string): Promise<void> {
    await waitFor(`the page ${path}`, async () => (await this.path()) === path)
    if (heading !== undefined) await this.find('heading', heading, { ms: 60_000 })
  }

  /** The window's size in the window system (the view's, within the frame that GTK draws). */
  async setWindowSize(width: number, height: number): Promise<void> {
    await this.driver.manage().window().setRect({ width, height })
    await waitFor(`a window of ${width}×${height}`, async () => {
      const [w, h] = await this.script<[number, number]>('return [window.innerWidth, window.innerHeight]')
      return w === width && h === height
    })
  }

  /** Kills the program at once (SIGKILL), as a crash or the end of the session would. */
  async kill(): Promise<void> {
    process.kill(this.pid(), 'SIGKILL')
    await waitFor('the program to end', async () => !this.running())
  }

  /** Ends the session, which closes the window and so the program; then the service. */
  async close(): Promise<void> {
    if (this.ended) return
    this.ended = true
    if (this.session) await this.session.quit().catch(() => {})
    this.session = null
    await waitFor('the program to end', async () => !this.running(), 20_000).catch(() => {
      for (const pid of childrenOf(this.service.pid!)) process.kill(pid, 'SIGKILL')
    })
    this.service.kill('SIGKILL')
    rmSync(this.scratch, { recursive: true, force: true })
    if (this.ownsDataHome) rmSync(this.dataHome, { recursive: true, force: true })
  }
}

/** An accessible name: the text itself, or a pattern that it matches. */
export type Name = string | RegExp

export type Role =
  | 'button'
  | 'link'
  | 'heading'
  | 'dialog'
  | 'alert'
  | 'status'
  | 'tab'
  | 'checkbox'
  | 'radio'
  | 'row'
  | 'textbox'
  | 'combobox'
  | 'option'

// The page-side finder of Program.find: roles as the page's markup gives them (native elements and
// explicit roles), the accessible name from aria-label, aria-labelledby or the visible text.
const FIND_BY_ROLE = `
  const [role, mode, name, flags, within] = arguments
  const selectors = {
    button: 'button, [role="button"], input[type="button"], input[type="submit"]',
    link: 'a[href], [role="link"]',
    heading: 'h1, h2, h3, h4, h5, h6, [role="heading"]',
    dialog: '[role="dialog"], [role="alertdialog"], dialog',
    alert: '[role="alert"]',
    status: '[role="status"]',
    tab: '[role="tab"]',
    checkbox: 'input[type="checkbox"], [role="checkbox"]',
    radio: 'input[type="radio"], [role="radio"]',
    row: 'tr, [role="row"]',
    textbox: 'input:not([type]), input[type="text"], input[type="password"], input[type="search"], textarea, [role="textbox"]',
    combobox: 'select, [role="combobox"]',
    option: 'option, [role="option"]',
  }
  const squeeze = (text) => (text ?? '').replace(/\\s+/g, ' ').trim()
  const nameOf = (element) => {
    const label = element.getAttribute('aria-label')
    if (label) return squeeze(label)
    const labelledBy = element.getAttribute('aria-labelledby')
    if (labelledBy) {
      return squeeze(labelledBy.split(/\\s+/).map((id) => document.getElementById(id)?.innerText ?? '').join(' '))
    }
    if (element.labels?.length) return squeeze([...element.labels].map((l) => l.innerText).join(' '))
    return squeeze(element.innerText ?? element.value)
  }
  const visible = (element) => {
    const box = element.getBoundingClientRect()
    return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== 'hidden'
  }
  const wanted = mode === 'pattern' ? new RegExp(name, flags) : squeeze(name)
  const matches = (own) => (mode === 'pattern' ? wanted.test(own) : mode === 'partial' ? own.includes(wanted) : own === wanted)
  for (const element of (within ?? document).querySelectorAll(selectors[role])) {
    if (!visible(element) && role !== 'checkbox' && role !== 'radio') continue
    if (matches(nameOf(element))) return element
  }
  return null
`

/** Runs `command` once for its exit status (a fixture script, say); its output is returned. */
export function runOnce(command: string, args: string[]): string {
  const done = spawnSync(command, args, { encoding: 'utf8' })
  if (done.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${done.stderr}`)
  return done.stdout
}

/**
 * The set-up of a file of journeys: the tests' directory servers (with `users` generated users)
 * and a display, for the whole file, and one program per test, closed after it; a failed test
 * first prints the page that it ended on and what the program wrote.
 */
export function useProgramPerTest(users: number): { servers(): DirectoryServers; start(options?: ProgramOptions): Promise<Program> } {
  let servers: DirectoryServers | undefined
  let display: Display | undefined
  let program: Program | null = null
  beforeAll(async () => {
    servers = DirectoryServers.start(users)
    display = await Display.start()
  })
  afterAll(() => {
    display?.stop()
    servers?.stop()
  })
  afterEach(async (context) => {
    if (context.task.result?.state === 'fail' && program) {
      const shown = await program.text().catch((e: Error) => `(unreadable: ${e.message})`)
      process.stdout.write(`page at the failure: ${await program.path().catch(() => '?')}\n${shown.slice(0, 2000)}\n` +
        `the program's output: ${program.output().slice(-2000) || '(nothing)'}\n`)
    }
    await program?.close()
    program = null
  })
  return {
    servers: () => servers!,
    async start(options: ProgramOptions = {}) {
      program = await Program.start(display!, options)
      return program
    },
  }
}

/**
 * Fills the connect form for a password sign-in to the tests' slapd as Alice over `transport`
 * (its radio button chosen, its port typed); the Connect button is left to the caller.
 */
export async function fillPasswordSignIn(
  p: Program,
  servers: DirectoryServers,
  transport: 'LDAPS' | 'StartTLS',
  password = servers.value('USER_PASSWORD'),
): Promise<void> {
  await p.at('/connect', 'Connect to Active Directory')
  await p.type('#server', 'localhost')
  if (transport === 'StartTLS') await (await p.find('radio', 'StartTLS (389)', { partial: true })).click()
  await p.type('#port', servers.value(transport === 'LDAPS' ? 'LDAPS_PORT' : 'LDAP_PORT'))
  await p.type('#domain', '')
  await p.type('#username', servers.value('USER_DN'))
  await p.type('#password', password)
}
