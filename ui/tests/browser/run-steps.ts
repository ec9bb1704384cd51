// Set-up steps and readers shared by the browser tests of the review-and-apply and run pages.

import type { Locator, Page } from 'playwright-core'
import { expect } from 'vitest'
import type { AttributeOverview, Preview, Run, RunDetails, Snapshot, SnapshotUser } from '../../app/lib/types'
import { ORIGIN, type App } from './harness'

/** A back-end command called from the page, through the same host bridge the front end uses. */
export function call<T>(a: App, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return a.page.evaluate(
    ([c, x]) => (window as unknown as { __VEXA_HOST__: { invoke(c: string, a: object): Promise<unknown> } }).__VEXA_HOST__.invoke(c, x),
    [cmd, args] as const,
  ) as Promise<T>
}

export interface Ids {
  projectId: string
  planId: string
}

/**
 * The demo directory connected, a project with one plan, and (unless told otherwise) a first
 * snapshot; the selection stored, so the next page load opens them.
 */
export async function setUp(a: App, options: { read?: boolean } = {}): Promise<Ids> {
  await a.page.goto(`${ORIGIN}/connect`)
  await a.page.getByRole('heading', { name: 'Connect to Active Directory' }).waitFor()
  await call(a, 'connect_demo')
  const project = await call<{ id: string }>(a, 'create_project', {
    name: 'MUSTER.TEST',
    connection: { server: '', port: null, transport: null, domain: 'MUSTER.TEST', username: '', baseDn: null },
  })
  const plan = await call<{ id: string }>(a, 'create_plan', { projectId: project.id, name: 'Normalization plan' })
  if (options.read !== false) await call(a, 'read_directory', { projectId: project.id })
  await a.page.evaluate(
    ([p, q]) => {
      window.localStorage.setItem('dql.projectId', p)
      window.localStorage.setItem('dql.planId', q)
    },
    [project.id, plan.id] as const,
  )
  return { projectId: project.id, planId: plan.id }
}

/** Creates a group and returns the number of changes the real overview counts for it. */
export async function group(a: App, ids: Ids, attribute: string, targetValue: string, sourceValues: string[]): Promise<number> {
  const created = await call<{ id: string }>(a, 'create_group', {
    planId: ids.planId,
    draft: { attribute, sourceValues, targetValue },
  })
  const overview = await call<AttributeOverview>(a, 'attribute_overview', { ...ids, attribute })
  return overview.groups.find((g) => g.group.id === created.id)!.changeCount
}

/**
 * `count` ungrouped values of the overview that a user can tell apart on the page: no other value
 * reads the same once blanks are squeezed (accessible names squeeze them).
 */
export function distinctFreeValues(overview: AttributeOverview, count: number): string[] {
  const read = (value: string) => value.replace(/\s+/g, ' ').trim()
  const chosen = overview.values
    .filter((v) => v.groupId === null && overview.values.filter((w) => read(w.value) === read(v.value)).length === 1)
    .slice(0, count)
    .map((v) => v.value)
  expect(chosen).toHaveLength(count)
  return chosen
}

/** Applies the plan's current preview directly, as set-up for the run pages. */
export async function applyDirectly(a: App, ids: Ids): Promise<Run> {
  const preview = await call<Preview>(a, 'preview_plan', { planId: ids.planId })
  return call<Run>(a, 'apply_plan', { planId: ids.planId, fingerprint: preview.fingerprint, confirmation: 'APPLY' })
}

export const latestSnapshot = (a: App, ids: Ids) => call<Snapshot>(a, 'latest_snapshot', { projectId: ids.projectId })
export const holders = (a: App, ids: Ids, attribute: string, values: string[]) =>
  call<SnapshotUser[]>(a, 'users_with_values', { projectId: ids.projectId, attribute, values })

/** Waits until the run was followed by a fresh read of the directory. */
export async function snapshotAfter(a: App, ids: Ids, previous: number): Promise<Snapshot> {
  await expect.poll(async () => (await latestSnapshot(a, ids)).id, { timeout: 30_000 }).toBeGreaterThan(previous)
  return latestSnapshot(a, ids)
}

/**
 * The toast titled `title`, waited for and then read as it stands; its tone shows in its role
 * (error: alert). Checks poll it (`expect.poll(() => toast(page, title))`), so that a detail that
 * is still being filled in is waited for as well.
 */
export async function toast(page: Page, title: string): Promise<{ role: string | null; detail: string }> {
  const item = page.locator('[aria-live="polite"] > div').filter({ has: page.getByText(title, { exact: true }) })
  await item.first().waitFor()
  return {
    role: await item.first().getAttribute('role'),
    detail: ((await item.first().locator('[data-selectable]').textContent()) ?? '').trim(),
  }
}

/**
 * From now on, the title of every toast that the page shows, in the order they appear; the
 * returned function reads them. Counts toasts that are gone again as well, so a test is not
 * bound to their lifetime. (A reload or a change of layout starts afresh.)
 */
export async function watchToasts(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const seen: string[] = []
    ;(window as unknown as { __toasts: string[] }).__toasts = seen
    const record = (toast: Element) => seen.push((toast.querySelector('.font-medium')?.textContent ?? '').trim())
    new MutationObserver((mutations) => {
      for (const mutation of mutations)
        for (const node of mutation.addedNodes) {
          if (!(node instanceof Element)) continue
          if (node.matches('[aria-live="polite"] > div')) record(node)
          else node.querySelectorAll('[aria-live="polite"] > div').forEach(record)
        }
    }).observe(document.body, { subtree: true, childList: true })
  })
  return () => page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts.slice())
}

/** The page's Stat panels as label → shown value. */
export async function stats(page: Page): Promise<Record<string, string>> {
  return page.locator('main section > div:has(> div.uppercase)').evaluateAll((nodes) =>
    Object.fromEntries(
      nodes.map((node) => [node.children[0]!.textContent!.trim(), node.children[1]!.textContent!.trim()]),
    ),
  )
}

/** The stats the run page shows for run `runId` as the back end holds it now. */
export async function statsOf(a: App, runId: number): Promise<Record<string, string>> {
  const { counts: c } = (await call<RunDetails>(a, 'run_details', { runId })).summary
  return {
    Changes: String(c.total),
    Applied: String(c.applied),
    'Rolled back': String(c.rolledBack),
    Conflicts: String(c.conflict + c.rollbackConflict),
    Failed: String(c.failed + c.rollbackFailed),
  }
}

export const bodyRows = (page: Page) => page.locator('main [role="rowgroup"] [role="row"]')
export const cellTexts = (row: Locator) => row.locator('[role="cell"], td').allTextContents()
export const squeeze = (text: string | null) => (text ?? '').replace(/\s+/g, ' ').trim()
