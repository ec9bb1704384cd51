#!/usr/bin/env node
// Turns the front end's static build output into the C++ asset table that the program serves.
//
//   node scripts/embed_assets.mjs --public <folder> --out <file.cpp>
//
// Every file of <folder> becomes one entry keyed by its URL path ("/" + its relative path). Each
// distinct content is Brotli-compressed once (equal files share one stream). For each HTML page the
// SHA-256 hashes of its inline script elements are listed in document order; every script module
// (.js) gets a hash too. The program's content security policy is built from these lists, so an
// inline script is admitted exactly when it was in the page at build time.
//
// The script refuses (exit status 1) what it cannot hash faithfully: HTML comments (they could hide
// or reveal script elements from a simple scan), carriage returns inside inline scripts (the HTML
// parser would normalise them and the hash would not match), keys that are not printable ASCII, and
// pages that refer to files of their own origin that the build did not produce.

import { createHash } from 'node:crypto'
import { readdirSync, readFileSync, mkdirSync, writeFileSync, renameSync } from 'node:fs'
import { dirname, join, relative, sep } from 'node:path'
import { brotliCompressSync, constants as zlib } from 'node:zlib'

function fail(message) {
  console.error(`embed_assets: ${message}`)
  process.exit(1)
}

function parseArguments(argv) {
  const options = {}
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i]
    const value = argv[i + 1]
    if (!name?.startsWith('--') || value === undefined) fail(`usage: --public <folder> --out <file.cpp>`)
    options[name.slice(2)] = value
  }
  if (!options.public || !options.out) fail('usage: --public <folder> --out <file.cpp>')
  return options
}

function listFiles(folder) {
  const files = []
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name)
      if (entry.isDirectory()) walk(path)
      else if (entry.isFile()) files.push(path)
      else fail(`${path}: neither a file nor a folder`)
    }
  }
  walk(folder)
  return files
}

// Byte order of the keys; the keys are ASCII, where UTF-16 order and byte order agree.
const byKey = (a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0)

const cspHash = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`

// The inline script elements of a page and the same-origin addresses it refers to. Build output of
// the framework only: no comments, no scripts inside other raw-text elements.
function scanPage(key, html) {
  if (html.includes('<!--')) fail(`${key}: HTML comments are not supported`)
  const inline = []
  const references = []
  const scriptPattern = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi
  for (const match of html.matchAll(scriptPattern)) {
    const [, attributes, body] = match
    const src = /\ssrc\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+))/i.exec(attributes)
    if (src) {
      if (body.trim() !== '') fail(`${key}: a script element has both a src and a body`)
      references.push(src[2] ?? src[3] ?? src[4])
      continue
    }
    if (body.includes('\r')) fail(`${key}: an inline script contains a carriage return`)
    inline.push(body)
  }
  const opened = (html.match(/<script\b/gi) ?? []).length
  if (opened !== inline.length + references.length) fail(`${key}: a script element is not closed`)
  for (const match of html.matchAll(/<link\b[^>]*\shref\s*=\s*"([^"]*)"/gi)) references.push(match[1])
  return { inline, references: references.filter((r) => r.startsWith('/') && !r.startsWith('//')) }
}

function compress(bytes, text) {
  return brotliCompressSync(bytes, {
    params: {
      [zlib.BROTLI_PARAM_MODE]: text ? zlib.BROTLI_MODE_TEXT : zlib.BROTLI_MODE_GENERIC,
      [zlib.BROTLI_PARAM_QUALITY]: zlib.BROTLI_MAX_QUALITY,
      [zlib.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  })
}

const textExtensions = new Set(['.html', '.js', '.mjs', '.css', '.json', '.svg', '.txt', '.map'])
const extensionOf = (key) => {
  const name = key.slice(key.lastIndexOf('/') + 1)
  const dot = name.lastIndexOf('.')
  return dot > 0 ? name.slice(dot).toLowerCase() : ''
}

function cppString(text) {
  // Keys and hashes are printable ASCII (checked); only the quote and the backslash need escaping.
  return `"${text.replace(/[\\"]/g, (c) => `\\${c}`)}"`
}

function cppBytes(bytes) {
  const lines = []
  for (let i = 0; i < bytes.length; i += 24) {
    lines.push(
      '    ' +
        Array.from(bytes.subarray(i, i + 24), (b) => `0x${b.toString(16).padStart(2, '0')}`).join(', ') +
        ',',
    )
  }
  return lines.join('\n')
}

function main() {
  const options = parseArguments(process.argv.slice(2))
  const files = listFiles(options.public).map((path) => {
    const key = '/' + relative(options.public, path).split(sep).join('/')
    if (!/^[\x21-\x7e]+$/.test(key)) fail(`${key}: a key must be printable ASCII without spaces`)
    return { key, bytes: readFileSync(path) }
  })
  files.sort(byKey)
  const keys = new Set(files.map((f) => f.key))
  if (!keys.has('/index.html')) fail('the build has no /index.html')

  // Equal contents share one stream; streams are numbered in key order of their first file.
  const streams = []
  const streamOf = new Map()
  for (const file of files) {
    const digest = createHash('sha256').update(file.bytes).digest('hex')
    if (!streamOf.has(digest)) {
      streamOf.set(digest, streams.length)
      streams.push({
        decodedSize: file.bytes.length,
        brotli: compress(file.bytes, textExtensions.has(extensionOf(file.key))),
      })
    }
    file.stream = streamOf.get(digest)
  }

  // Inline-script hash lists, one per distinct HTML content.
  const pageLists = []
  const pageListOf = new Map()
  for (const file of files) {
    if (extensionOf(file.key) !== '.html') continue
    if (!pageListOf.has(file.stream)) {
      const { inline, references } = scanPage(file.key, file.bytes.toString('utf8'))
      for (const reference of references) {
        const path = reference.split(/[?#]/)[0]
        if (!keys.has(path)) fail(`${file.key} refers to ${reference}, which the build did not produce`)
      }
      pageListOf.set(file.stream, pageLists.length)
      pageLists.push([...new Set(inline.map((body) => cspHash(Buffer.from(body, 'utf8'))))])
    }
    file.pageList = pageListOf.get(file.stream)
  }

  const moduleHashes = files
    .filter((f) => ['.js', '.mjs'].includes(extensionOf(f.key)))
    .map((f) => cspHash(f.bytes))

  const out = []
  out.push('// Generated by scripts/embed_assets.mjs from the front end\'s static build. Do not edit.')
  out.push('#include "shell/assets/asset_table.hpp"')
  out.push('')
  out.push('namespace vexa::shell::assets {')
  out.push('namespace {')
  out.push('')
  streams.forEach((stream, i) => {
    out.push(`constexpr std::uint8_t kStream${i}[] = {`)
    out.push(cppBytes(stream.brotli))
    out.push('};')
  })
  out.push('')
  out.push('constexpr EmbeddedStream kStreams[] = {')
  streams.forEach((stream, i) => out.push(`    {kStream${i}, ${stream.decodedSize}},`))
  out.push('};')
  out.push('')
  pageLists.forEach((list, i) => {
    out.push(`constexpr std::string_view kPageScripts${i}[] = {`)
    for (const hash of list) out.push(`    ${cppString(hash)},`)
    if (list.length === 0) out.push('    {},')
    out.push('};')
  })
  out.push('')
  out.push('constexpr std::string_view kModuleHashes[] = {')
  for (const hash of moduleHashes) out.push(`    ${cppString(hash)},`)
  if (moduleHashes.length === 0) out.push('    {},')
  out.push('};')
  out.push('')
  out.push('constexpr EmbeddedFile kFiles[] = {')
  for (const file of files) {
    const list =
      file.pageList === undefined
        ? '{}'
        : pageLists[file.pageList].length === 0
          ? `std::span(kPageScripts${file.pageList}, 0)`
          : `kPageScripts${file.pageList}`
    out.push(`    {${cppString(file.key)}, ${file.stream}, ${list}},`)
  }
  out.push('};')
  out.push('')
  const modules = moduleHashes.length === 0 ? 'std::span(kModuleHashes, 0)' : 'kModuleHashes'
  out.push(`constexpr AssetTable kTable{kFiles, kStreams, ${modules}};`)
  out.push('')
  out.push('}  // namespace')
  out.push('')
  out.push('const AssetTable& embedded_assets() { return kTable; }')
  out.push('')
  out.push('}  // namespace vexa::shell::assets')
  out.push('')

  // Written under a temporary name and renamed, so an interrupted run leaves no half file that the
  // build would take for current.
  mkdirSync(dirname(options.out), { recursive: true })
  const temporary = `${options.out}.tmp`
  writeFileSync(temporary, out.join('\n'))
  renameSync(temporary, options.out)

  const compressed = streams.reduce((sum, s) => sum + s.brotli.length, 0)
  const decoded = files.reduce((sum, f) => sum + f.bytes.length, 0)
  console.log(
    `embed_assets: ${files.length} files, ${streams.length} distinct streams, ` +
      `${compressed} bytes compressed, ${decoded} bytes decoded, ${moduleHashes.length} modules`,
  )
}

main()
