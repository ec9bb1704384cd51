// The "engines" ranges of ui/package-lock.json against a rule of Node.js versions, for the
// fallback test (the rule itself is scripts/select_node's, in bash).
//
//   node locked_engines.mjs candidates <lock file>
//     prints, one a line, versions around every bound that a locked package's range names: each
//     named version, its neighbours one patch, one minor and one major on either side, and the
//     first release of every major from 18 to 30
//   node locked_engines.mjs check <lock file> <version>...
//     prints each (version, package, range) where the version does not satisfy the range and
//     exits 1 when there is one
//
// The ranges are read with the semver package that the lock file itself holds (npm's own reader).
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join, resolve } from 'node:path'

const [command, lockPath, ...versions] = process.argv.slice(2)
if (!['candidates', 'check'].includes(command) || !lockPath) {
  console.error('usage: locked_engines.mjs candidates|check <lock file> [version...]')
  process.exit(2)
}

const require = createRequire(join(resolve(dirname(lockPath)), 'node_modules', 'noop.js'))
const semver = require('semver')

const lock = JSON.parse(readFileSync(lockPath, 'utf8'))
const ranges = []
for (const [path, entry] of Object.entries(lock.packages ?? {})) {
  const range = entry.engines?.node
  if (typeof range !== 'string') continue
  const name = path === '' ? '(the front end itself)' : path.replace(/^.*node_modules\//, '')
  ranges.push({ name: `${name}@${entry.version ?? ''}`, range })
}

if (command === 'candidates') {
  const found = new Set()
  const add = (major, minor, patch) => {
    if (major >= 0 && minor >= 0 && patch >= 0) found.add(`${major}.${minor}.${patch}`)
  }
  for (let major = 18; major <= 30; ++major) add(major, 0, 0)
  for (const { range } of ranges) {
    for (const [, a, b, c] of range.matchAll(/(\d+)(?:\.(\d+))?(?:\.(\d+))?/g)) {
      const [major, minor, patch] = [Number(a), Number(b ?? 0), Number(c ?? 0)]
      add(major, minor, patch)
      add(major, minor, patch + 1)
      add(major, minor, patch - 1)
      add(major, minor + 1, 0)
      add(major, minor - 1, 99)
      add(major + 1, 0, 0)
      add(major - 1, 99, 99)
    }
  }
  for (const version of [...found].sort(semver.compare)) console.log(version)
} else {
  let refused = 0
  for (const version of versions) {
    for (const { name, range } of ranges) {
      if (!semver.satisfies(version, range)) {
        console.log(`${version}: ${name} wants ${range}`)
        ++refused
      }
    }
  }
  process.exit(refused === 0 ? 0 : 1)
}
