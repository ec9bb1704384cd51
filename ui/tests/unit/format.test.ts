// Formatting, in the time zone America/New_York and the locale en-US (set for the test run).
import { describe, expect, test } from 'vitest'
import { formatDateTime, formatNumber, pluralize, relativeTime, revealInvisible, visualizeWhitespace } from '~/lib/format'
import { cn } from '~/lib/utils'

describe('formatNumber', () => {
  test.each([
    [0, '0'],
    [999, '999'],
    [1000, '1,000'],
    [1234567, '1,234,567'],
    [4294967295, '4,294,967,295'],
  ])('%d → %s', (n, text) => expect(formatNumber(n)).toBe(text))
})

describe('pluralize', () => {
  test.each([
    [1, 'user', undefined, '1 user'],
    [2, 'user', undefined, '2 users'],
    [1500, 'change', undefined, '1,500 changes'],
    [0, 'entry', 'entries', '0 entries'],
    [1, 'entry', 'entries', '1 entry'],
  ])('%d %s', (n, word, plural, text) => expect(pluralize(n, word, plural)).toBe(text))
})

describe('formatDateTime', () => {
  test('runs in the zone and locale the tests fix', () => {
    const { timeZone, locale } = Intl.DateTimeFormat().resolvedOptions()
    expect([timeZone, locale]).toEqual(['America/New_York', 'en-US'])
  })

  test.each([
    ['', '—'],
    [null, '—'],
    [undefined, '—'],
    // Winter time (UTC−5), then summer time (UTC−4) from 07:00 UTC on 9 March 2025.
    ['2025-01-15T17:04:59.999Z', '01/15/2025, 12:04 PM'],
    ['2025-03-09T06:30:00.000Z', '03/09/2025, 01:30 AM'],
    ['2025-03-09T07:30:00.000Z', '03/09/2025, 03:30 AM'],
    ['2024-12-31T23:59:00.000Z', '12/31/2024, 06:59 PM'],
    ['not a time', 'Invalid Date'],
  ])('%s → %s', (value, text) => expect(formatDateTime(value)).toBe(text))
})

describe('relativeTime', () => {
  const now = Date.parse('2025-06-01T12:00:00.000Z')
  const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString()

  test.each([
    ['', 'never'],
    [null, 'never'],
    [ago(-3600), 'just now'],
    [ago(0), 'just now'],
    [ago(30), 'just now'],
    [ago(59.4), 'just now'],
    [ago(60), '1 minute ago'],
    [ago(89), '1 minute ago'],
    [ago(90), '2 minutes ago'],
    [ago(59 * 60 + 29), '59 minutes ago'],
    [ago(59 * 60 + 30), '1 hour ago'],
    [ago(3600), '1 hour ago'],
    [ago(2 * 3600), '2 hours ago'],
    [ago(23 * 3600 + 29 * 60), '23 hours ago'],
    [ago(23 * 3600 + 30 * 60), '05/31/2025, 08:30 AM'],
    [ago(2 * 86400), '05/30/2025, 08:00 AM'],
  ])('%s → %s', (value, text) => expect(relativeTime(value, now)).toBe(text))
})

describe('visualizeWhitespace', () => {
  test.each([
    ['', ''],
    ['a', 'a'],
    [' a', '·a'],
    ['a ', 'a·'],
    ['a b', 'a b'],
    ['a  b', 'a ·b'],
    ['a   b', 'a ··b'],
    ['   ', '···'],
    ['  Sales   EMEA ', '··Sales ··EMEA·'],
    ['a\tb', 'a\tb'],
    ['\t a', '\t a'],
    ['a\u00a0\u00a0b', 'a\u00a0\u00a0b'],
    // Bidirectional controls and zero-width characters are shown by their code points.
    ['Dept \u202e3 tpeD', 'Dept ‹U+202E›3 tpeD'],
    ['\u200b Sales', '‹U+200B› Sales'],
    ['  \u2066x\u2069 ', '··‹U+2066›x‹U+2069›·'],
  ])('%j → %j', (text, shown) => expect(visualizeWhitespace(text)).toBe(shown))
})

describe('revealInvisible', () => {
  // Every bidirectional control and invisible format character, and the visible neighbours of
  // their ranges, which stay as they are.
  test.each([
    ['\u00ad', '‹U+00AD›'],
    ['\u061c', '‹U+061C›'],
    ['\u180e', '‹U+180E›'],
    ...[0x200b, 0x200c, 0x200d, 0x200e, 0x200f, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e].map(
      (c) => [String.fromCharCode(c), `‹U+${c.toString(16).toUpperCase()}›`] as [string, string],
    ),
    ...[0x2060, 0x2061, 0x2062, 0x2063, 0x2064, 0x2066, 0x2067, 0x2068, 0x2069, 0xfeff].map(
      (c) => [String.fromCharCode(c), `‹U+${c.toString(16).toUpperCase()}›`] as [string, string],
    ),
    ['\u200a\u2010\u2029\u202f\u2065\u206a ·', '\u200a\u2010\u2029\u202f\u2065\u206a ·'],
    ['Sales  EMEA', 'Sales  EMEA'],
    ['\u05e9\u05dc\u05d5\u05dd', '\u05e9\u05dc\u05d5\u05dd'],
  ])('%j → %j', (text, shown) => expect(revealInvisible(text)).toBe(shown))
})

describe('cn', () => {
  test.each([
    [['px-2', 'px-4'], 'px-4'],
    [['h-8 px-3 text-[13px]', 'w-full'], 'h-8 px-3 text-[13px] w-full'],
    [['text-muted-foreground', 'text-danger'], 'text-danger'],
    [['a', false, null, undefined, { b: true, c: false }, ['d']], 'a b d'],
  ])('%j → %s', (inputs, merged) => expect(cn(...inputs)).toBe(merged))
})
