// A stand-in for the shell's host object, for tests of the command client and the stores. Each
// command is answered by a handler; a handler that throws rejects the call with what it threw
// (a command error object or a plain text, as the shell does). Every call is recorded.

export type Handler = (args: Record<string, unknown>) => unknown

export interface Call {
  cmd: string
  args: Record<string, unknown>
}

export interface FakeHost {
  calls: Call[]
  handlers: Record<string, Handler>
  listeners: Map<string, ((event: { event: string; payload: unknown }) => void)[]>
  commands(): string[]
}

export function installFakeHost(handlers: Record<string, Handler> = {}): FakeHost {
  const fake: FakeHost = {
    calls: [],
    handlers,
    listeners: new Map(),
    commands: () => fake.calls.map((c) => c.cmd),
  }
  window.__VEXA_HOST__ = {
    async invoke(cmd, args = {}) {
      fake.calls.push({ cmd, args })
      const handler = fake.handlers[cmd]
      if (!handler) throw `Command ${cmd} not found`
      return structuredClone(await handler(args))
    },
    async listen(event, handler) {
      const list = fake.listeners.get(event) ?? []
      list.push(handler)
      fake.listeners.set(event, list)
      return () => fake.listeners.set(event, (fake.listeners.get(event) ?? []).filter((h) => h !== handler))
    },
    async version() {
      return '0.1.0'
    },
  }
  return fake
}

export function removeFakeHost(): void {
  delete window.__VEXA_HOST__
}
