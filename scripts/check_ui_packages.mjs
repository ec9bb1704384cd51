#!/usr/bin/env node
// Checks that ui/node_modules holds exactly the package versions of ui/package-lock.json, and
// that the framework's type folder (ui/.nuxt, which ui/tsconfig.json extends) exists.
//
//   node scripts/check_ui_packages.mjs <ui folder>          exit 0: in step; 1: not (says why)
//   node scripts/check_ui_packages.mjs <ui folder> --install  runs `npm ci` first when not in step
//
// The build runs the check before the front-end build and never installs anything itself, so
// that no build writes into the shared node_modules; scripts/setup runs it with --install, with the
// folder of the chosen Node.js (scripts/select_node) first on PATH, so that `npm` is its npm.

import { spawnSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'

const [ui, flag] = process.argv.slice(2)
if (!ui || (flag !== undefined && flag !== '--install')) {
  console.error('usage: check_ui_packages.mjs <ui folder> [--install]')
  process.exit(2)
}

function differences() {
  const lock = JSON.parse(readFileSync(join(ui, 'package-lock.json'), 'utf8'))
  const found = []
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    if (path === '' || entry.link) continue
    const manifest = join(ui, path, 'package.json')
    if (!existsSync(manifest)) {
      // Optional packages for other platforms are absent by design; extraneous ones are unused.
      if (!entry.optional && !entry.extraneous) found.push(`${path} is missing`)
      continue
    }
    const { version } = JSON.parse(readFileSync(manifest, 'utf8'))
    if (version !== entry.version) found.push(`${path} is ${version}, the lock file says ${entry.version}`)
  }
  return found
}

function run(args) {
  const env = { ...process.env }
  delete env.VEXA_UI_OUT // the type folder belongs in ui/, not in a build folder
  const result = spawnSync(args[0], args.slice(1), { cwd: ui, stdio: 'inherit', env })
  if (result.status !== 0) {
    console.error(`check_ui_packages: \`${args.join(' ')}\` failed`)
    process.exit(1)
  }
}

let found = differences()
if (found.length > 0 && flag === '--install') {
  run(['npm', 'ci', '--no-audit', '--no-fund'])
  found = differences()
}
if (found.length > 0) {
  console.error(
    `check_ui_packages: ui/node_modules does not match ui/package-lock.json (${found.length} packages, ` +
      `first: ${found[0]}); run \`npm ci\` in ui/ (scripts/setup does it)`,
  )
  process.exit(1)
}
if (!existsSync(join(ui, '.nuxt', 'tsconfig.json'))) run([process.execPath, join('node_modules', 'nuxt', 'bin', 'nuxt.mjs'), 'prepare'])
