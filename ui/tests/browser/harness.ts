// The browser-test host: the real front end in a real (headless) Chromium, talking to the real
// back end through vexa-orrin-driver.
//
// Every request of the page's origin (https://vexa.test/) is answered by the driver's asset
// serving, the same code and table that the program's window serves, so pages arrive with the
// program's content security policy and fallback rules. The page gets the same page-side host
// script that the window injects (shell/page/host.js), over a transport that forwards each
// message to the driver and hands its answer back as the same JSON text the window does. Events
// that the driver writes are delivered to the page in order.
//
// Environment: VEXA_DRIVER (the driver binary, required), VEXA_CHROMIUM (default
// /usr/bin/chromium), VEXA_APP_VERSION (the program's version text, default 0.1.0).

import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'

export const ORIGIN = 'https://vexa.test'

const HOST_SCRIPT = fileURLToPath(new URL('../../../shell/page/host.js', import.meta.url))

// Chromium as the tests run it: headless, no sandbox (CI runs as root), no GPU, and nothing
// that reaches out to the network by itself. Playwright gives each launch a new, empty
// --user-data-dir of its own (it refuses one among the flags).
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

interface DriverEvent {
  event: string
  payload: unknown
}

/**
 * One vexa-orrin-driver process on its own, fresh data folder, or on a given one (XDG_DATA_HOME)
 * that the caller made and removes again; `args` are its command-line options (--extra-ca ...).
 */
export class Driver {
  readonly dataHome: string
  private readonly ownsDataHome: boolean
  private readonly process: ChildProcessWithoutNullStreams
  private readonly pending = new Map<number, { resolve: (line: string) => void; reject: (e: Error) => void }>()
  private readonly stderr: string[] = []
  private readonly exited: Promise<number | null>
  private nextId = 1
  private killed = false
  onEvent: (event: DriverEvent) => void = () => {}

  constructor(binary: string, dataHome?: string, args: string[] = []) {
    this.ownsDataHome = dataHome === undefined
    this.dataHome = dataHome ?? mkdtempSync(join(tmpdir(), 'vexa-browser-data-'))
    this.process = spawn(binary, args, {
      env: { ...process.env, XDG_DATA_HOME: this.dataHome },
      stdio: ['pipe', 'pipe', 'pipe'],
    })
    this.process.stderr.setEncoding('utf8')
    this.process.stderr.on('data', (chunk: string) => this.stderr.push(chunk))
    this.exited = new Promise((resolve) =>
      this.process.on('close', (code) => {
        // Once its output is read to the end: a driver that ended early fails every call still
        // waiting, instead of leaving it hanging.
        for (const { reject } of this.pending.values()) reject(this.failure(`vexa-orrin-driver ended with ${code}`))
        this.pending.clear()
        resolve(code)
      }),
    )
    createInterface({ input: this.process.stdout }).on('line', (line) => this.received(line))
  }

  private received(line: string): void {
    const message = JSON.parse(line) as { id?: number; event?: string; payload?: unknown }
    if (typeof message.event === 'string') {
      this.onEvent({ event: message.event, payload: message.payload })
      return
    }
    const waiting = typeof message.id === 'number' ? this.pending.get(message.id) : undefined
    if (!waiting) throw new Error(`the driver answered an unknown request: ${line}`)
    this.pending.delete(message.id!)
    waiting.resolve(line)
  }

  /** What the driver has written to its standard error so far. */
  errorOutput(): string {
    return this.stderr.join('')
  }

  private failure(what: string): Error {
    return new Error(`${what}:\n${this.errorOutput()}`)
  }

  /** Sends one request; resolves to the driver's answer line. */
  request(body: Record<string, unknown>): Promise<string> {
    return this.requestLine((id) => JSON.stringify({ id, ...body }))
  }

  /** Sends the request line that `line` writes for its id; resolves to the driver's answer line. */
  private requestLine(line: (id: number) => string): Promise<string> {
    const id = this.nextId++
    return new Promise((resolve, reject) => {
      if (this.killed || this.process.exitCode !== null) return reject(this.failure('vexa-orrin-driver has ended'))
      this.pending.set(id, { resolve, reject })
      this.process.stdin.write(`${line(id)}\n`)
    })
  }

  /**
   * A command call, answered as the window answers it: the JSON text {"ok":…,"value"|"error":…}
   * exactly as the back end wrote it (only the request id is taken off). `args` is the arguments'
   * JSON text, as the page script hands it over; it goes into the request line as it is.
   */
  async invoke(cmd: string, args: string): Promise<string> {
    const line = await this.requestLine((id) => `{"id":${id},"cmd":${JSON.stringify(cmd)},"args":${args}}`)
    return line.replace(/^\{"id":\d+,/, '{')
  }

  async asset(path: string): Promise<{ status: number; headers: Record<string, string>; body: Buffer }> {
    const answer = JSON.parse(await this.request({ asset: path })) as {
      ok: boolean
      value: { status: number; headers: Record<string, string>; body: string }
    }
    if (!answer.ok) throw new Error(`the driver refused the asset ${path}`)
    return { ...answer.value, body: Buffer.from(answer.value.body, 'base64') }
  }

  /**
   * Changes one value in the current connection's directory behind the program's back, as another
   * administrator would (the driver's test-only line; no command of the program). Resolves to the
   * directory's outcome; rejects when the driver refuses the line (no connection, bad request).
   */
  async modifyDirectory(change: {
    dn: string
    attribute: string
    remove: string | null
    add: string | null
  }): Promise<{ outcome: 'applied' | 'conflict' | 'failed'; message: string }> {
    const answer = JSON.parse(await this.request({ testModify: change })) as {
      ok: boolean
      value?: { outcome: 'applied' | 'conflict' | 'failed'; message: string }
      error?: string
    }
    if (!answer.ok || !answer.value) throw new Error(`the driver refused the modification: ${answer.error}`)
    return answer.value
  }

  /**
   * Kills the driver at once (SIGKILL), as a crash or the end of the session ends the program;
   * resolves once it has ended. Its data folder is left as the killed process left it.
   */
  async kill(): Promise<void> {
    this.killed = true
    this.process.kill('SIGKILL')
    await this.exited
  }

  /** Ends the driver (it exits once its input closes and every call is answered). */
  async close(): Promise<void> {
    if (!this.killed) this.process.stdin.end()
    const code = await this.exited
    if (this.ownsDataHome) rmSync(this.dataHome, { recursive: true, force: true })
    if (code !== 0 && !this.killed) throw this.failure(`vexa-orrin-driver exited with ${code}`)
  }
}

export interface App {
  page: Page
  context: BrowserContext
  driver: Driver
  /** Errors that the page threw and did not catch. */
  pageErrors: Error[]
  /**
   * Commands that the page's calls of are answered with this command error instead of being sent
   * to the driver, for tests of how a page shows a failed load. Empty unless a test fills it.
   */
  failingCommands: Map<string, { code: string; message: string }>
  /**
   * Commands whose next call goes to the driver and runs to its end there, after which the page
   * gets this command error instead of the answer: what a page sees of an operation whose
   * connection was lost after some of its changes were recorded (the progress events arrive as
   * the driver writes them). Each entry is used once.
   */
  refusedAfterRunning: Map<string, { code: string; message: string }>
  /** The names of the commands that the page called, in the order of the calls. */
  sentCommands: string[]
  /** The names of the page's calls that have not been answered yet, oldest first. */
  unanswered(): string[]
  /**
   * Keeps the answer of the next call of `cmd` from the page: the call goes to the driver and runs
   * to its end there, but the page gets its answer only once `release` is called. `answered`
   * resolves when the driver has answered, so a test can act while the page still waits, as a
   * user does while a long command runs. An answer that is released after its page was left or
   * reloaded goes nowhere, as in the window.
   */
  holdAnswer(cmd: string): { answered: Promise<void>; release(): void }
  /**
   * Resolves once no call of the page has been waiting for its answer, and none has been made, for
   * `ms` milliseconds: what a click set going has then run its course, a second action included.
   */
  quiet(ms?: number): Promise<void>
  close(): Promise<void>
}

/** Starts the Debian Chromium, once per test file; each app gets a fresh context of it. */
export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.VEXA_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  })
}

/** The driver binary that the tests run (VEXA_DRIVER). */
export function driverBinary(): string {
  const binary = process.env.VEXA_DRIVER
  if (!binary) throw new Error('VEXA_DRIVER must name the vexa-orrin-driver binary')
  return binary
}

/**
 * Starts a driver on a fresh data folder (or on `dataHome`, an existing one that the caller
 * removes), with `driverArgs` as its options, and a fresh browser context (empty storage) whose
 * page talks to it; the page is still blank.
 */
export async function startApp(
  browser: Browser,
  options: { colorScheme?: 'light' | 'dark'; dataHome?: string; driverArgs?: string[] } = {},
): Promise<App> {
  const binary = driverBinary()
  const version = process.env.VEXA_APP_VERSION ?? '0.1.0'

  const driver = new Driver(binary, options.dataHome, options.driverArgs)
  const context = await browser.newContext({
    colorScheme: options.colorScheme ?? 'light',
    viewport: { width: 1440, height: 900 },
  })

  // The page's origin is served by the driver; nothing else is reachable.
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url())
    if (url.origin !== ORIGIN) return route.abort('blockedbyclient')
    const served = await driver.asset(url.pathname)
    await route.fulfill({ status: served.status, headers: served.headers, body: served.body })
  })

  // Events reach the page one after the other, in the order the driver wrote them (see below).
  let delivery = Promise.resolve()
  const failingCommands = new Map<string, { code: string; message: string }>()
  const refusedAfterRunning = new Map<string, { code: string; message: string }>()
  const held = new Map<string, { answered: () => void; released: Promise<void> }>()
  const sentCommands: string[] = []
  const inFlight: string[] = []
  let lastActivity = Date.now()

  type Message = { kind?: string; cmd?: string; args?: unknown }
  await context.exposeBinding('__vexaTestTransport', async (_source, message: Message) => {
    if (message?.kind === 'invoke' && typeof message.cmd === 'string') {
      // The window takes nothing but the arguments' JSON text; neither does this host.
      if (typeof message.args !== 'string') return JSON.stringify({ ok: false, error: '"args" is not a JSON text' })
      const args = message.args
      sentCommands.push(message.cmd)
      inFlight.push(message.cmd)
      lastActivity = Date.now()
      try {
        const failure = failingCommands.get(message.cmd)
        if (failure) return JSON.stringify({ ok: false, error: failure })
        const hold = held.get(message.cmd)
        if (hold) held.delete(message.cmd)
        const refusal = refusedAfterRunning.get(message.cmd)
        if (refusal) refusedAfterRunning.delete(message.cmd)
        const driven = await driver.invoke(message.cmd, args)
        const answer = refusal ? JSON.stringify({ ok: false, error: refusal }) : driven
        if (hold) {
          hold.answered()
          await hold.released
        }
        // As in the window: an answer reaches the page after the events written before it.
        await delivery
        return answer
      } finally {
        inFlight.splice(inFlight.indexOf(message.cmd), 1)
        lastActivity = Date.now()
      }
    }
    if (message?.kind === 'version') return JSON.stringify({ ok: true, value: version })
    return JSON.stringify({ ok: false, error: 'the message has no "kind" text' })
  })
  // The transport that host.js takes at document start, as the window's script-message handler.
  await context.addInitScript(() => {
    const post = (message: unknown) =>
      (window as unknown as { __vexaTestTransport: (m: unknown) => Promise<string> }).__vexaTestTransport(message)
    const vexa = Object.freeze({ postMessage: post })
    Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: Object.freeze({ vexa }) }) })
  })
  await context.addInitScript({ path: HOST_SCRIPT })

  const page = await context.newPage()
  const pageErrors: Error[] = []
  page.on('pageerror', (error) => pageErrors.push(error))

  // An event for a page that is being replaced is lost, as it would be in the window. Events that
  // arrive while one delivery is on its way go together in the next, in their order: one round
  // trip to the page for each event would make a loaded machine hold an answer back behind
  // hundreds of them (an operation reports after every change).
  const deliver = (events: (readonly [string, unknown])[]) => {
    const target = window as unknown as { __VEXA_HOST_DELIVER__: (event: string, payload: unknown) => void }
    for (const [event, payload] of events) target.__VEXA_HOST_DELIVER__(event, payload)
  }
  let queued: (readonly [string, unknown])[] = []
  driver.onEvent = ({ event, payload }) => {
    queued.push([event, payload] as const)
    if (queued.length > 1) return // the delivery that is due takes it along
    delivery = delivery
      .then(() => {
        const events = queued
        queued = []
        return page.evaluate(deliver, events)
      })
      .catch(() => {})
  }

  return {
    page,
    context,
    driver,
    pageErrors,
    failingCommands,
    refusedAfterRunning,
    sentCommands,
    unanswered: () => inFlight.slice(),
    holdAnswer(cmd) {
      let answered!: () => void
      let release!: () => void
      const reached = new Promise<void>((resolve) => (answered = resolve))
      const released = new Promise<void>((resolve) => (release = resolve))
      held.set(cmd, { answered, released })
      return { answered: reached, release }
    },
    async quiet(ms = 500) {
      while (inFlight.length > 0 || Date.now() - lastActivity < ms) await new Promise((resolve) => setTimeout(resolve, 50))
    },
    async close() {
      await context.close()
      await driver.close()
    },
  }
}
