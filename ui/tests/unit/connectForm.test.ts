// The sign-in form's rules that no single journey shows in full: the port check and conversion,
// the filling of empty fields from the environment and the project, and the request that a form
// becomes.
import { describe, expect, test } from 'vitest'
import { connectRequest, offeredTransports, portNumber, portProblem, prefill, transportFor } from '~/lib/connectForm'
import type { Environment, Project } from '~/lib/types'

describe('the port field', () => {
  const PROBLEM = 'Enter a port from 1 to 65535, or leave the field empty for the default port.'
  test.each<[string, number | null, string | null]>([
    // The default port of the chosen security.
    ['', null, null],
    ['   ', null, null],
    ['auto', null, null],
    [' AUTO ', null, null],
    // Whole numbers in decimal digits, 1 to 65535.
    ['636', 636, null],
    [' 3269 ', 3269, null],
    ['1', 1, null],
    ['65535', 65535, null],
    ['0636', 636, null],
    // Everything else is refused by the form and never sent.
    ['0', null, PROBLEM],
    ['65536', null, PROBLEM],
    ['99999', null, PROBLEM],
    ['1.5', null, PROBLEM],
    ['636.0', null, PROBLEM],
    ['0x27C', null, PROBLEM],
    ['1e3', null, PROBLEM],
    ['-1', null, PROBLEM],
    ['+636', null, PROBLEM],
    ['6 36', null, PROBLEM],
    ['abc', null, PROBLEM],
    ['٦٣٦', null, PROBLEM],
  ])('%j → port %j, problem %j', (text, port, problem) => {
    expect(portNumber(text)).toBe(port)
    expect(portProblem(text)).toBe(problem)
  })
})

const workgroup: Environment = {
  domainJoined: false,
  dnsDomain: null,
  netbiosDomain: null,
  domainController: null,
  currentWindowsUser: 'kim',
  integratedAuthAvailable: true,
  notes: ['This device does not appear to be joined to an Active Directory domain. Enter the domain controller manually.'],
}
const joined: Environment = {
  ...workgroup,
  domainJoined: true,
  dnsDomain: 'corp.example.com',
  netbiosDomain: 'CORP',
  domainController: 'dc02.corp.example.com',
  notes: [],
}
const offline: Environment = { ...joined, domainController: null, netbiosDomain: null }
const stored: Project = {
  id: 'p1',
  name: 'Stored',
  connection: { server: 'dc09.lab.example', port: null, transport: 'ldaps', domain: 'LAB', username: 'u', baseDn: null },
  createdAt: '',
  updatedAt: '',
}

describe('prefill', () => {
  const empty = { server: '', domain: '' }
  test.each([
    ['joined: controller and NetBIOS name', empty, joined, stored, { server: 'dc02.corp.example.com', domain: 'CORP' }],
    ['joined, no controller: project server, DNS domain', empty, offline, stored, { server: 'dc09.lab.example', domain: 'corp.example.com' }],
    ['workgroup: the project', empty, workgroup, stored, { server: 'dc09.lab.example', domain: 'LAB' }],
    ['workgroup, no project: stays empty', empty, workgroup, null, empty],
    ['not yet detected: the project', empty, null, stored, { server: 'dc09.lab.example', domain: 'LAB' }],
    ['typed text is kept', { server: 'mine', domain: 'MINE' }, joined, stored, { server: 'mine', domain: 'MINE' }],
    ['an empty environment text counts as none', empty, { ...joined, netbiosDomain: '', domainController: '' }, null, { server: '', domain: 'corp.example.com' }],
  ])('%s', (_name, fields, environment, project, expected) => {
    expect(prefill(fields, environment, project)).toEqual(expected)
  })
})

describe('securities', () => {
  test('Kerberos sealing is offered only with the Windows sign-in, and is left when a password is used', () => {
    expect(offeredTransports('explicitCredentials').map((t) => t.value)).toEqual(['ldaps', 'startTls'])
    expect(offeredTransports('integratedWindows').map((t) => t.value)).toEqual(['ldaps', 'startTls', 'kerberosSealed'])
    expect(transportFor('explicitCredentials', 'kerberosSealed')).toBe('ldaps')
    expect(transportFor('explicitCredentials', 'startTls')).toBe('startTls')
    expect(transportFor('integratedWindows', 'kerberosSealed')).toBe('kerberosSealed')
  })
})

describe('connectRequest', () => {
  const form = {
    server: ' dc01.corp.example.com ',
    port: '',
    transport: 'startTls' as const,
    authMethod: 'explicitCredentials' as const,
    domain: 'CORP',
    username: 'admin.quillan',
    baseDn: '',
  }

  test('a password sign-in carries the password; empty port and search base become null', () => {
    expect(connectRequest(form, 'pw')).toEqual({
      server: ' dc01.corp.example.com ',
      port: null,
      transport: 'startTls',
      authMethod: 'explicitCredentials',
      domain: 'CORP',
      username: 'admin.quillan',
      password: 'pw',
      baseDn: null,
    })
  })

  test('the Windows sign-in sends no password, even one left in the field', () => {
    const request = connectRequest({ ...form, authMethod: 'integratedWindows', port: '3269', baseDn: 'OU=Staff,DC=corp' }, 'pw')
    expect([request.password, request.port, request.baseDn]).toEqual([null, 3269, 'OU=Staff,DC=corp'])
  })

  test('an empty password is still a password', () => {
    expect(connectRequest(form, '').password).toBe('')
  })
})
