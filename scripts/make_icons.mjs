#!/usr/bin/env node
// Draws the program's mark and writes every icon file from it:
//   icons/32x32.png, icons/128x128.png, icons/128x128@2x.png (256 px), icons/icon.ico,
//   icons/icon.icns and the front end's logo ui/app/public/logo.png (256 px).
// The mark: three values on the left that run together into one, on a blue tile; no text.
// Run from anywhere: `node scripts/make_icons.mjs`. Uses Node's own modules only, and the output
// is the same bytes on every run, so the committed files change only when the drawing does.

import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { deflateSync } from 'node:zlib'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')

// ---------------------------------------------------------------------------------------------
// The drawing, in a unit square (x to the right, y downwards), painted in this order.

const tile = { color: [0x23, 0x52, 0xd6], inset: 0.03, radius: 0.2 }
const white = [0xff, 0xff, 0xff]
const teal = [0x2d, 0xd4, 0xbf]
const merge = [0.6, 0.5]
const sources = [
  [0.26, 0.29],
  [0.26, 0.5],
  [0.26, 0.71],
]

const shapes = [
  ...sources.map((p) => ({ kind: 'segment', a: p, b: merge, halfWidth: 0.03, color: white, alpha: 0.85 })),
  { kind: 'segment', a: merge, b: [0.8, 0.5], halfWidth: 0.045, color: white, alpha: 1 },
  ...sources.map((p) => ({ kind: 'circle', c: p, r: 0.06, color: white, alpha: 1 })),
  { kind: 'circle', c: merge, r: 0.1, color: teal, alpha: 1 },
]

// ---------------------------------------------------------------------------------------------
// Signed distances (negative inside), in units of the square.

function roundedBoxDistance(x, y) {
  const half = 0.5 - tile.inset
  const qx = Math.abs(x - 0.5) - (half - tile.radius)
  const qy = Math.abs(y - 0.5) - (half - tile.radius)
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0))
  return outside + Math.min(Math.max(qx, qy), 0) - tile.radius
}

function shapeDistance(s, x, y) {
  if (s.kind === 'circle') return Math.hypot(x - s.c[0], y - s.c[1]) - s.r
  const [ax, ay] = s.a
  const [bx, by] = s.b
  const dx = bx - ax
  const dy = by - ay
  const t = Math.min(1, Math.max(0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
  return Math.hypot(x - (ax + t * dx), y - (ay + t * dy)) - s.halfWidth
}

// Straight (not premultiplied) RGBA, 8 bits a channel, rows top to bottom.
function render(size) {
  const pixels = Buffer.alloc(size * size * 4)
  // Coverage of a pixel from the distance of its centre: a one-pixel-wide ramp across the edge.
  const coverage = (d) => Math.min(1, Math.max(0, 0.5 - d * size))
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      const x = (px + 0.5) / size
      const y = (py + 0.5) / size
      const tileCover = coverage(roundedBoxDistance(x, y))
      // Premultiplied compositing: paint the tile, then each shape over it, clipped to the tile.
      let [r, g, b] = tile.color.map((c) => (c / 255) * tileCover)
      let a = tileCover
      for (const s of shapes) {
        const sa = coverage(shapeDistance(s, x, y)) * s.alpha * tileCover
        r = (s.color[0] / 255) * sa + r * (1 - sa)
        g = (s.color[1] / 255) * sa + g * (1 - sa)
        b = (s.color[2] / 255) * sa + b * (1 - sa)
        a = sa + a * (1 - sa)
      }
      const i = (py * size + px) * 4
      const unpremultiply = (c) => (a > 0 ? Math.round((c / a) * 255) : 0)
      pixels[i] = unpremultiply(r)
      pixels[i + 1] = unpremultiply(g)
      pixels[i + 2] = unpremultiply(b)
      pixels[i + 3] = Math.round(a * 255)
    }
  }
  return pixels
}

// ---------------------------------------------------------------------------------------------
// PNG: 8-bit RGBA, no interlace, filter 0 on every row.

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(bytes) {
  let c = 0xffffffff
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8)
  head.writeUInt32BE(data.length, 0)
  head.write(type, 4, 'ascii')
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0)
  return Buffer.concat([head, data, crc])
}

function encodePng(size, rgba) {
  const header = Buffer.alloc(13)
  header.writeUInt32BE(size, 0)
  header.writeUInt32BE(size, 4)
  header[8] = 8 // bit depth
  header[9] = 6 // colour type RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1))
  for (let y = 0; y < size; y++) rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4)
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(rows, { level: 9 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ])
}

// ---------------------------------------------------------------------------------------------
// ICO: six 32-bit images. The 256 px one as PNG, the others as bottom-up BGRA bitmaps with an
// all-zero AND mask (the alpha channel carries the transparency), which every Windows reads.

function icoBitmap(size, rgba) {
  const info = Buffer.alloc(40)
  const maskRow = Math.ceil(size / 32) * 4
  info.writeUInt32LE(40, 0)
  info.writeInt32LE(size, 4)
  info.writeInt32LE(size * 2, 8) // colour rows plus mask rows
  info.writeUInt16LE(1, 12)
  info.writeUInt16LE(32, 14)
  info.writeUInt32LE(size * size * 4 + maskRow * size, 20)
  const bgra = Buffer.alloc(size * size * 4)
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const from = (y * size + x) * 4
      const to = ((size - 1 - y) * size + x) * 4
      bgra[to] = rgba[from + 2]
      bgra[to + 1] = rgba[from + 1]
      bgra[to + 2] = rgba[from]
      bgra[to + 3] = rgba[from + 3]
    }
  }
  return Buffer.concat([info, bgra, Buffer.alloc(maskRow * size)])
}

function encodeIco(images) {
  const header = Buffer.alloc(6)
  header.writeUInt16LE(1, 2) // type: icon
  header.writeUInt16LE(images.length, 4)
  const entries = []
  const bodies = []
  let offset = 6 + 16 * images.length
  for (const { size, data } of images) {
    const entry = Buffer.alloc(16)
    entry[0] = size >= 256 ? 0 : size
    entry[1] = size >= 256 ? 0 : size
    entry.writeUInt16LE(1, 4) // planes
    entry.writeUInt16LE(32, 6) // bits per pixel
    entry.writeUInt32LE(data.length, 8)
    entry.writeUInt32LE(offset, 12)
    offset += data.length
    entries.push(entry)
    bodies.push(data)
  }
  return Buffer.concat([header, ...entries, ...bodies])
}

// ---------------------------------------------------------------------------------------------
// ICNS: PNG entries under their type codes (sizes in pixels).

function encodeIcns(entries) {
  const parts = entries.map(({ type, png }) => {
    const head = Buffer.alloc(8)
    head.write(type, 0, 'ascii')
    head.writeUInt32BE(png.length + 8, 4)
    return Buffer.concat([head, png])
  })
  const body = Buffer.concat(parts)
  const head = Buffer.alloc(8)
  head.write('icns', 0, 'ascii')
  head.writeUInt32BE(body.length + 8, 4)
  return Buffer.concat([head, body])
}

// ---------------------------------------------------------------------------------------------

const pngs = new Map()
const png = (size) => {
  if (!pngs.has(size)) pngs.set(size, encodePng(size, render(size)))
  return pngs.get(size)
}

function write(relative, bytes) {
  const path = join(root, relative)
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, bytes)
  console.log(`${relative} (${bytes.length} bytes)`)
}

write('icons/32x32.png', png(32))
write('icons/128x128.png', png(128))
write('icons/128x128@2x.png', png(256))
write('ui/app/public/logo.png', png(256))
write(
  'icons/icon.ico',
  encodeIco(
    [16, 24, 32, 48, 64, 256].map((size) => ({
      size,
      data: size >= 256 ? png(size) : icoBitmap(size, render(size)),
    })),
  ),
)
write(
  'icons/icon.icns',
  encodeIcns([
    { type: 'icp4', png: png(16) },
    { type: 'icp5', png: png(32) },
    { type: 'icp6', png: png(64) },
    { type: 'ic07', png: png(128) },
    { type: 'ic08', png: png(256) },
    { type: 'ic09', png: png(512) },
    { type: 'ic10', png: png(1024) },
    { type: 'ic11', png: png(32) },
    { type: 'ic12', png: png(64) },
    { type: 'ic13', png: png(256) },
    { type: 'ic14', png: png(512) },
  ]),
)
