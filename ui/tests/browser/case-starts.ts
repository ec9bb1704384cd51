// A reporter line as each test case starts, beside the verbose reporter's line as it ends: a run
// that is stopped from outside (CTest's time limit) shows which case it was in and how far the
// ones before it came. Written straight to standard output, which Node writes synchronously to a
// pipe or file, so nothing is left in a buffer when the process is killed.

import type { Reporter, TestCase } from 'vitest/node'

export default class CaseStarts implements Reporter {
  onTestCaseReady(test: TestCase): void {
    process.stdout.write(` ▶ ${test.module.moduleId.replace(/^.*\/tests\//, 'tests/')} > ${test.fullName}\n`)
  }
}
