import { afterEach, describe, expect, test } from 'vitest'
import { api, appVersion, invokeCommand } from '~/lib/api'
import { ApiException, errorMessage } from '~/lib/errors'
import { installFakeHost, removeFakeHost } from './fake-host'

afterEach(removeFakeHost)

async function rejection(promise: Promise<unknown>): Promise<ApiException> {
  const failure = await promise.then(
    () => null,
    (e: unknown) => e,
  )
  expect(failure).toBeInstanceOf(ApiException)
  return failure as ApiException
}

describe('invokeCommand', () => {
  test('resolves with the reply', async () => {
    const host = installFakeHost({ list_projects: () => [] })
    expect(await invokeCommand('list_projects')).toEqual([])
    expect(host.calls).toEqual([{ cmd: 'list_projects', args: {} }])
  })

  test.each<[string, unknown, string, string]>([
    ['a command error', { code: 'notFound', message: 'Not found: plan' }, 'notFound', 'Not found: plan'],
    ['a busy error', { code: 'busy', message: 'Another directory operation is still running' }, 'busy', 'Another directory operation is still running'],
    [
      "the shell's missing-argument text",
      'invalid args `name` for command `create_plan`: command create_plan missing required key name',
      'internal',
      'invalid args `name` for command `create_plan`: command create_plan missing required key name',
    ],
    ["the shell's unknown-command text", 'Command list_Projects not found', 'internal', 'Command list_Projects not found'],
    ['an empty text', '', 'internal', 'Command create_plan failed'],
    ['nothing', null, 'internal', 'Command create_plan failed'],
    ['an object without code', { reason: 'odd' }, 'internal', '{"reason":"odd"}'],
    ['a command error without text', { code: 'storage', message: '' }, 'storage', 'Command create_plan failed'],
    ['a script error', new TypeError('invoke: the arguments must be an object'), 'internal', 'invoke: the arguments must be an object'],
  ])('a rejection with %s', async (_, rejected, code, message) => {
    installFakeHost({
      create_plan: () => {
        throw rejected
      },
    })
    const failure = await rejection(invokeCommand('create_plan', { projectId: 'p' }))
    expect({ name: failure.name, code: failure.code, message: failure.message }).toEqual({ name: 'ApiException', code, message })
    expect(failure).toBeInstanceOf(Error)
    expect(errorMessage(failure)).toBe(message)
  })

  test('without a host every command fails as "internal"', async () => {
    const failure = await rejection(api.listProjects())
    expect([failure.code, failure.message]).toEqual(['internal', 'The Vexa Orrin host is not available'])
  })
})

describe('api', () => {
  // The call, and the command with its argument object as sent (key order included).
  test.each<[string, () => Promise<unknown>, string, string]>([
    ['discoverEnvironment', () => api.discoverEnvironment(), 'discover_environment', '{}'],
    ['connectDemo', () => api.connectDemo(), 'connect_demo', '{}'],
    ['deletePlan', () => api.deletePlan('P'), 'delete_plan', '{"planId":"P"}'],
    ['createPlan', () => api.createPlan('J', 'N'), 'create_plan', '{"projectId":"J","name":"N"}'],
    ['listAttributes without a plan', () => api.listAttributes('J', null), 'list_attributes', '{"projectId":"J","planId":null}'],
    ['attributeOverview', () => api.attributeOverview('J', 'P', 'title'), 'attribute_overview', '{"projectId":"J","planId":"P","attribute":"title"}'],
    ['usersWithValues', () => api.usersWithValues('J', 'title', ['a', 'b']), 'users_with_values', '{"projectId":"J","attribute":"title","values":["a","b"]}'],
    ['applyPlan unconfirmed', () => api.applyPlan('P', 'f0', null), 'apply_plan', '{"planId":"P","fingerprint":"f0","confirmation":null}'],
    ['rollbackRun', () => api.rollbackRun(7), 'rollback_run', '{"runId":7}'],
    ['auditLog of a project', () => api.auditLog('J'), 'audit_log', '{"projectId":"J"}'],
    ['auditLog of a run', () => api.auditLog('J', 7), 'audit_log', '{"projectId":"J","runId":7}'],
    ['auditLog with a limit', () => api.auditLog('J', undefined, 20), 'audit_log', '{"projectId":"J","limit":20}'],
    [
      'createGroup',
      () => api.createGroup('P', { attribute: 'title', sourceValues: ['x'], targetValue: 'X' }),
      'create_group',
      '{"planId":"P","draft":{"attribute":"title","sourceValues":["x"],"targetValue":"X"}}',
    ],
  ])('%s', async (_, call, cmd, args) => {
    const host = installFakeHost({ [cmd]: () => null })
    await call()
    expect(host.calls.map((c) => [c.cmd, JSON.stringify(c.args)])).toEqual([[cmd, args]])
  })

  test('onRunProgress hands on each payload and unsubscribes', async () => {
    const host = installFakeHost()
    const seen: unknown[] = []
    const unsubscribe = await api.onRunProgress((p) => seen.push(p))
    const deliver = (payload: unknown) => host.listeners.get('run-progress')?.forEach((h) => h({ event: 'run-progress', payload }))
    deliver({ runId: 1, action: 'apply', done: 0, total: 2 })
    deliver({ runId: 1, action: 'apply', done: 1, total: 2 })
    unsubscribe()
    deliver({ runId: 1, action: 'apply', done: 2, total: 2 })
    expect(seen).toEqual([
      { runId: 1, action: 'apply', done: 0, total: 2 },
      { runId: 1, action: 'apply', done: 1, total: 2 },
    ])
  })

  test("appVersion asks the shell through its built-in command 'plugin:app|version'", async () => {
    const fake = installFakeHost({ 'plugin:app|version': () => '0.1.0' })
    expect(await appVersion()).toBe('0.1.0')
    expect(fake.calls).toEqual([{ cmd: 'plugin:app|version', args: {} }])
  })
})

describe('errorMessage', () => {
  test.each<[unknown, string]>([
    [new Error('boom'), 'boom'],
    [new ApiException('validation', 'Name must not be empty'), 'Name must not be empty'],
    ['plain text', 'plain text'],
    [{ message: 'from an object' }, 'from an object'],
    [{ other: 1 }, '{"other":1}'],
    [42, '42'],
  ])('%j → %s', (value, text) => expect(errorMessage(value)).toBe(text))
})
