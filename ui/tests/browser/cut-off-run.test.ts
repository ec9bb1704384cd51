// A run cut off by the end of the program (the driver killed while it applies), seen by the next
// program on the same data folder, in a real browser against the real back end and its demo
// directory.

import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, expect, test } from 'vitest'
import { EARLIER_DEMO_TEXT } from '../../app/lib/runs'
import type { Preview, Run, RunProgress } from '../../app/lib/types'
import { accessibilityFindings } from './axe'
import { ORIGIN } from './harness'
import { call, cellTexts, group, setUp, squeeze } from './run-steps'
import { useAppPerTest } from './session'

const { open } = useAppPerTest()
const folders: string[] = []

afterAll(() => {
  for (const folder of folders) rmSync(folder, { recursive: true, force: true })
})

test('a run cut off while it applied reads "In progress", and its page says it was cut off and what undo and redo do, or why neither can be made', async () => {
  const dataHome = mkdtempSync(join(tmpdir(), 'vexa-browser-cut-off-'))
  folders.push(dataHome)

  // The first program: an apply of 237 changes, killed once it has recorded the first of them.
  const first = await open({ dataHome })
  const ids = await setUp(first)
  await group(first, ids, 'company', 'Muster GmbH', ['Muster GmbH', 'Muster Gmbh', 'Muster', 'MUSTER GMBH'])
  const deliver = first.driver.onEvent
  let killing: Promise<void> | null = null
  first.driver.onEvent = (event) => {
    if (event.event === 'run-progress' && (event.payload as RunProgress).done >= 1) killing ??= first.driver.kill()
    deliver(event)
  }
  const preview = await call<Preview>(first, 'preview_plan', { planId: ids.planId })
  const applying = call<Run>(first, 'apply_plan', { planId: ids.planId, fingerprint: preview.fingerprint, confirmation: 'APPLY' })
  await expect(applying).rejects.toThrow()
  expect(killing).not.toBeNull()
  await killing
  await first.close()

  // The next program on the same folder.
  const a = await open({ dataHome })
  const { page } = a
  await page.goto(`${ORIGIN}/connect`)
  // First without a connection: the page says what undo and redo would do.
  await page.getByRole('button', { name: 'Continue offline (local plans only)' }).click()
  await page.locator('aside').getByRole('link', { name: 'History & audit' }).click()
  await page.waitForURL(`${ORIGIN}/history`)
  const main = page.locator('main')
  // The dashboard has a table of its own: the row below must be the history's.
  await main.getByRole('heading', { name: 'History & audit' }).waitFor()
  const row = main.locator('tbody tr').first()
  await row.waitFor()
  const [cutOff] = await call<Run[]>(a, 'list_runs', { projectId: ids.projectId })
  const c = cutOff!.counts
  // Cut off part of the way: some changes recorded as applied, the others never reached.
  expect({ status: cutOff!.status, finished: cutOff!.finishedAt, someApplied: c.applied > 0, somePending: c.pending > 0 }).toEqual({
    status: 'inProgress',
    finished: null,
    someApplied: true,
    somePending: true,
  })
  // The status stays as it is derived, in the list as on the run's page.
  await expect.poll(async () => squeeze((await cellTexts(row)).at(-1)!)).toBe('In progress')

  await row.click()
  await main.getByRole('heading', { name: 'Run #1' }).waitFor()
  await main.getByRole('tab', { name: /^Audit log \(\d+\)$/ }).waitFor()
  await expect.poll(async () => squeeze(await main.locator('header').textContent())).toContain('Run #1In progress')
  const notice = main.getByRole('region', { name: 'Cut-off run' })
  const plural = (n: number) => `${n.toLocaleString('en-US')} ${n === 1 ? 'change' : 'changes'}`
  await expect.poll(async () => squeeze(await notice.textContent())).toBe(
    'This run was cut off. It stopped before all of its changes were made (for example, the program was closed while it ' +
      'ran), and nothing works on it now. Redo run goes on with it: it makes the changes that are not applied right now ' +
      `(${plural(c.rolledBack + c.conflict + c.failed + c.pending)}). Undo run restores the previous values where ` +
      `changes are applied (${plural(c.applied + c.rollbackConflict + c.rollbackFailed)}) and ` +
      'leaves the others as they are. A change that was being written when the run stopped is first looked up in the directory.',
  )
  await expect.poll(() => main.getByRole('region', { name: 'Running operation' }).count()).toBe(0)
  expect(await accessibilityFindings(page, 'run page, cut-off run')).toEqual([])

  // With this program's demo directory, which is not the one the run was made on: neither undo
  // nor redo is offered, and the page says why before anything is confirmed.
  await page.goto(`${ORIGIN}/connect`)
  await page.getByRole('button', { name: 'Try with demo directory' }).click()
  await page.getByRole('button', { name: 'Continue', exact: true }).click()
  await page.goto(`${ORIGIN}/history/1`)
  await main.getByRole('tab', { name: /^Audit log \(\d+\)$/ }).waitFor()
  await main.getByText(EARLIER_DEMO_TEXT).waitFor()
  const enabled = async (name: string) => !(await main.getByRole('button', { name }).isDisabled())
  await expect.poll(async () => ({ undo: await enabled('Undo run'), redo: await enabled('Redo run') })).toEqual({ undo: false, redo: false })
  await expect.poll(async () => squeeze(await notice.textContent())).toBe(
    'This run was cut off. It stopped before all of its changes were made (for example, the program was closed while it ' +
      'ran), and nothing works on it now.',
  )
})
