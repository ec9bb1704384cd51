// axe-core run inside the page under test, as it stands at that moment (a dialog open included).
// The page keeps its content security policy: axe's source goes in through the browser's own
// evaluation, not through a script element that the policy would refuse.

import axe from 'axe-core'
import type { Page } from 'playwright-core'

// The contrast of the theme's own colour tokens is a matter of the theme, not of the pages.
const LEFT_TO_THE_THEME = ['color-contrast']

/**
 * Every rule that axe-core finds broken on the page, but the contrast rule, as one line each:
 * `{where}: {rule} at {targets}`. Empty when the page passes.
 */
export async function accessibilityFindings(page: Page, where: string): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axe.source)
  const violations = await page.evaluate(async (leftOut) => {
    const engine = (window as unknown as { axe: typeof axe }).axe
    const rules = Object.fromEntries(leftOut.map((id) => [id, { enabled: false }]))
    const results = await engine.run(document, { rules, resultTypes: ['violations'] })
    return results.violations.map((violation) => ({
      id: violation.id,
      targets: violation.nodes.map((node) => node.target.join(' ')),
    }))
  }, LEFT_TO_THE_THEME)
  return violations.map((violation) => `${where}: ${violation.id} at ${violation.targets.join(' | ')}`)
}
