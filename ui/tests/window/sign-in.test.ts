// Signing in to the tests' slapd in the program that users start: with a password over LDAPS and
// over StartTLS (the tests' CA in the system trust store that the program sees), with "Windows
// sign-in" over Kerberos-sealed LDAP (the tests' KDC's ticket in the credential cache), and the
// failures that a user meets there; then reading the directory and listing a value's users.

import { describe, expect, test } from 'vitest'
import { fillPasswordSignIn, useProgramPerTest } from './program'

const journey = useProgramPerTest(40)

describe('signing in to the directory', () => {
  test('with a password over LDAPS: the program stays up, reads the users, and the users dialog lists a value\'s users', async () => {
    const servers = journey.servers()
    const p = await journey.start({ trustedCa: servers.value('CA_FILE') })
    await fillPasswordSignIn(p, servers, 'LDAPS')
    await p.click('button', 'Connect')
    await p.find('heading', 'Connected to CORP.EXAMPLE.TEST', { ms: 60_000 })
    expect(p.running()).toBe(true)
    // slapd names the bound identity in its own spelling of the DN.
    await expect.poll(() => p.text()).toContain(`Authenticated as dn:${servers.value('USER_DN').replace(/(^|,)(CN|DC)=/g, (m) => m.toLowerCase())}`)
    await p.click('button', 'Continue')
    await p.at('/', 'Dashboard')

    await p.click('button', 'Read directory')
    await p.find('link', /^Department \d/, { ms: 60_000 })
    await p.click('link', /^Department \d/)
    await p.at('/attributes/department', 'Department')

    // "Sales", Alice's department among them: the dialog lists as many users as its row counts.
    const row = await p.find('row', /^Sales Ungrouped \d+$/)
    const count = Number((await p.text(row)).split(' ').pop())
    expect(count).toBeGreaterThan(1)
    await row.click()
    await p.click('button', 'show users')
    const dialog = await p.find('dialog', 'Users with 1 selected value(s)', { partial: true })
    await expect.poll(() => p.text(dialog)).toContain(`${count} users in the current snapshot`)
    await expect.poll(async () => (await dialog.findElements({ css: '[role="row"]:has([role="cell"])' })).length).toBe(count)
    await expect.poll(() => p.text(dialog)).toContain('Alice Example')
  })
})
