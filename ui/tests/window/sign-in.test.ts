// Signing in to the tests' slapd in the program that users start: with a password over LDAPS and
// over StartTLS (the tests' CA in the system trust store that the program sees), with "Windows
// sign-in" over Kerberos-sealed LDAP (the tests' KDC's ticket in the credential cache), and the
// failures that a user meets there, each told in the form while the program stays up.

import { readFileSync } from 'node:fs'
import { userInfo } from 'node:os'
import { describe, expect, test } from 'vitest'
import { fillPasswordSignIn, slapdSpelling, useJourneys } from './journey'
import type { Program } from './program'

const journeys = useJourneys({ users: 0 })
const value = (key: string) => journeys.servers().value(key)

/**
 * Alice's DN as slapd's WhoAmI names the bound identity: the attribute names in lower case after a
 * simple bind, the whole DN after a GSSAPI bind (mapped to her entry by slapd's rule).
 */
const aliceAsBound = (bind: 'simple' | 'gssapi') => {
  const dn = value('USER_DN')
  return `dn:${bind === 'gssapi' ? dn.toLowerCase() : slapdSpelling(dn)}`
}

/** Waits for the connected view and gives its lines. */
async function connectedView(p: Program, domain: string): Promise<string> {
  const heading = await p.find('heading', `Connected to ${domain}`, { ms: 60_000 })
  return p.text(await heading.findElement({ xpath: '..' }))
}

describe('signing in to the directory', () => {
  test.each([
    { transport: 'LDAPS (636)' as const, label: 'LDAPS (TLS, certificate validated)' },
    { transport: 'StartTLS (389)' as const, label: 'LDAP + StartTLS (certificate validated)' },
  ])('with a password over $transport: connected as Alice, the program stays up; Disconnect shows the form again', async (c) => {
    const p = await journeys.start({ trustedCa: value('CA_FILE') })
    await fillPasswordSignIn(p, journeys.servers(), c.transport)
    await p.click('button', 'Connect')
    const shown = await connectedView(p, 'CORP.EXAMPLE.TEST')
    expect(shown).toContain(`Authenticated as ${aliceAsBound('simple')}`)
    expect(shown).toContain(`localhost · ${c.label}`)
    expect(p.running()).toBe(true)

    await p.click('button', 'Disconnect')
    await p.find('heading', 'Connect to Active Directory')
    await p.find('button', 'Connect')
    expect(await p.shows('heading', 'Connected to CORP.EXAMPLE.TEST')).toBe(false)
  })

  test('with "Windows sign-in" over Kerberos-sealed LDAP: the ticket of the credential cache, every message sealed', async () => {
    const p = await journeys.start({
      env: {
        KRB5_CONFIG: value('KRB5_CONFIG'),
        KRB5CCNAME: value('KRB5CCNAME'),
        LD_PRELOAD: 'libnss_wrapper.so',
        NSS_WRAPPER_HOSTS: value('HOSTS_FILE'),
        NSS_WRAPPER_DISABLE_DEEPBIND: '1',
      },
    })
    await p.at('/connect', 'Connect to Active Directory')
    await p.click('radio', 'Windows sign-in')
    // The account named is the ticket's, which the changes are written as, not the one that the
    // program runs as.
    expect(value('KERBEROS_USER')).not.toBe(userInfo().username)
    await expect
      .poll(() => p.text())
      .toContain(`Sign in with the current Windows account ${value('KERBEROS_USER')} (Kerberos). Changes will be written as this account.`)
    await p.click('radio', 'Kerberos-sealed LDAP (389)', { partial: true })
    expect(await p.shows('textbox', 'Password')).toBe(false)
    await p.type('#server', value('SERVER_NAME'))
    await p.type('#port', value('LDAP_PORT'))
    await p.click('button', 'Connect')
    const shown = await connectedView(p, 'CORP.EXAMPLE.TEST')
    expect(shown).toContain(`Authenticated as ${aliceAsBound('gssapi')}`)
    expect(shown).toContain(`${value('SERVER_NAME')} · LDAP with Kerberos sealing`)
    // slapd bound Alice with GSSAPI on a connection sealed by Kerberos (no TLS below it).
    const bind = /BIND dn="([^"]+)" mech=GSSAPI bind_ssf=(\d+) ssf=(\d+)/.exec(readFileSync(`${value('DIR')}/slapd.log`, 'utf8'))
    expect(bind?.[1]).toBe(value('USER_DN').toLowerCase())
    expect(Number(bind?.[2])).toBeGreaterThanOrEqual(56)
  })

  test.each([
    {
      failure: 'a wrong password',
      trusted: true,
      password: 'not-the-password',
      alert: /^Authentication failed: Invalid username or password$/,
    },
    {
      failure: 'a server certificate that the system does not trust',
      trusted: false,
      password: null,
      alert: /^Directory error: Could not connect to ldaps:\/\/localhost:\d+: .+ – The domain controller's TLS certificate is not trusted by this PC or does not match the host name\./,
    },
  ])('with $failure: the form says why, keeps no password, and the program stays up', async (c) => {
    const p = await journeys.start(c.trusted ? { trustedCa: value('CA_FILE') } : {})
    await fillPasswordSignIn(p, journeys.servers(), 'LDAPS (636)', c.password ?? value('USER_PASSWORD'))
    await p.click('button', 'Connect')
    const alert = await p.find('alert', /./, { ms: 60_000 })
    await expect.poll(() => p.text(alert)).toMatch(c.alert)
    expect(await p.fieldValue('#password')).toBe('')
    expect(await p.fieldValue('#username')).toBe(value('USER_DN'))
    await p.find('button', 'Connect')
    expect(p.running()).toBe(true)
  })
})
