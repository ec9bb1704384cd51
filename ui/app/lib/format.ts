// Formatting of numbers, times and attribute values for display. Numbers use the en-US grouping;
// times are shown in the web view's local time zone and locale.

const numberFormat = new Intl.NumberFormat('en-US', { maximumFractionDigits: 20 })

/** 1234567 → "1,234,567". */
export function formatNumber(value: number): string {
  return numberFormat.format(value)
}

/** Date and time to the minute in the local zone and locale; "—" for no value. */
export function formatDateTime(value: string | null | undefined): string {
  if (!value) return '—'
  return new Date(value).toLocaleString(undefined, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  })
}

/**
 * "just now", "{m} minutes ago", "{h} hours ago", else the full date. Each unit rounds the rounded
 * count of the smaller one, so 59 minutes 30 seconds is already "1 hour ago".
 */
export function relativeTime(value: string | null | undefined, now: Date | number = Date.now()): string {
  if (!value) return 'never'
  const seconds = Math.round((Number(now) - new Date(value).getTime()) / 1000)
  if (seconds < 60) return 'just now'
  const minutes = Math.round(seconds / 60)
  if (minutes < 60) return minutes === 1 ? '1 minute ago' : `${minutes} minutes ago`
  const hours = Math.round(minutes / 60)
  if (hours < 24) return hours === 1 ? '1 hour ago' : `${hours} hours ago`
  return formatDateTime(value)
}

// The characters that are drawn as nothing or that reorder the text around them: the
// bidirectional controls (marks, embeddings, overrides, isolates) and the zero-width and other
// invisible format characters. Shown as they are, "Dept \u202e3 tpeD" reads "Dept Dept 3".
const INVISIBLE = /[\u00ad\u061c\u180e\u200b-\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069\ufeff]/g

/**
 * The text with each invisible or reordering character replaced by its code point in angle
 * quotes ("‹U+202E›"), so that no value can pass for another; everything else stays as it is.
 */
export function revealInvisible(text: string): string {
  return text.replace(INVISIBLE, (c) => `‹U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}›`)
}

/**
 * Makes the spaces of a value visible where they matter: leading and trailing spaces become
 * middle dots, and inside the text every space after the first of a run becomes one. Single
 * spaces between words, tabs and other white space stay as they are. The invisible and
 * reordering characters are shown by their code points (revealInvisible).
 */
export function visualizeWhitespace(value: string): string {
  const text = revealInvisible(value)
  const leading = text.length - text.replace(/^ +/, '').length
  if (leading === text.length) return '·'.repeat(leading)
  const trailing = text.length - text.replace(/ +$/, '').length
  const inner = text
    .slice(leading, text.length - trailing)
    .replace(/ {2,}/g, (run) => ' ' + '·'.repeat(run.length - 1))
  return '·'.repeat(leading) + inner + '·'.repeat(trailing)
}

/** "1 user", "2 users", "1,500 changes"; `plural` for words that do not just add an s. */
export function pluralize(count: number, word: string, plural = `${word}s`): string {
  return `${formatNumber(count)} ${count === 1 ? word : plural}`
}
