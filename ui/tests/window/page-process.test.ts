// The window's page process killed in the middle of a long run, in the program that users start:
// the window loads its start page again and says so, the back end goes on with the run, and the
// run's page shows it going on and finishing. slapd is held (SIGSTOP) while the page is replaced,
// so that the run is still under way whatever the machine's speed.

import { describe, expect, test } from 'vitest'
import { confirmApply, groupDepartments, signIn, stats, toast, useJourneys } from './journey'
import { waitFor } from './program'

// 1,200 generated users: 200 of each of six departments; with Bob, 201 spelled "sales".
const journeys = useJourneys({ users: 1200 })
const CHANGES = 201

describe('the page process killed during a run', () => {
  test('the start page comes again and says so; the run goes on, and its page shows it going on and finishing', async () => {
    const servers = journeys.servers()
    const p = await journeys.start({ trustedCa: servers.value('CA_FILE') })
    await signIn(p, servers, 'LDAPS (636)')
    await p.click('button', 'Read directory')
    await p.find('button', 'Read again', { ms: 60_000 })
    await groupDepartments(p, ['Sales', 'sales'])

    // Some changes made, then slapd held: the run waits for the directory with most of its changes to go.
    const dialog = await confirmApply(p, CHANGES)
    await p.click('button', `Apply ${CHANGES} changes`, { within: dialog })
    const done = async () => Number(/Applying… (\d+) \//.exec(await p.text(dialog))?.[1] ?? 0)
    await waitFor('the first changes of the run', async () => (await done()) > 0)
    servers.pause()
    const heldAt = await done()
    expect(heldAt).toBeLessThan(CHANGES)

    const killed = p.pageProcess()
    process.kill(killed, 'SIGKILL')
    await p.reattach(killed)
    await expect.poll(() => toast(p, 'The page stopped and was loaded again'), { timeout: 60_000 }).toEqual({
      role: 'alert',
      detail: 'Work that was under way goes on; its run page shows its progress.',
    })
    await p.at('/', 'Dashboard')
    expect(p.running()).toBe(true)

    // The run's page, opened from the history while the run waits; then the directory answers again.
    await p.follow('History & audit', '/history', 'History & audit')
    await p.find('row', /^#1 /)
    await p.clickOn(await p.css('main tbody tr td'))
    await p.at('/history/1', 'Run #1')
    await p.script(`
      window.__vexaRunning = []
      new MutationObserver(() => {
        const section = document.querySelector('main section[aria-label="Running operation"]')
        const text = section ? section.innerText.replace(/\\s+/g, ' ').trim() : null
        if (text && window.__vexaRunning.at(-1) !== text) window.__vexaRunning.push(text)
      }).observe(document.body, { subtree: true, childList: true, characterData: true })`)
    servers.resume()

    await expect.poll(() => stats(p), { timeout: 60_000 }).toEqual({
      Changes: String(CHANGES),
      Applied: String(CHANGES),
      'Rolled back': '0',
      Conflicts: '0',
      Failed: '0',
    })
    await expect.poll(async () => p.text(await p.css('main header'))).toContain('Applied')
    // On the way the page said that the run was being applied, with its progress past where it was held.
    const seen = await p.script<string[]>('return window.__vexaRunning')
    expect(seen[0]).toMatch(/^This run is being applied\. It is loaded again when the apply has finished\. Working… \d+ \/ 201$/)
    expect(Number(/(\d+) \/ 201$/.exec(seen.at(-1)!)?.[1])).toBeGreaterThan(heldAt)
    expect([...servers.valuesOf('department').values()].flat().filter((value) => value === 'sales')).toEqual([])
  })
})
