// The error of a failed command, and the one way every caught failure becomes displayable text.

/** The codes of the back end's command errors, plus "internal" for every other rejection. */
export type ApiErrorCode =
  | 'notConnected'
  | 'validation'
  | 'notFound'
  | 'stalePreview'
  | 'directory'
  | 'authentication'
  | 'storage'
  | 'unsupported'
  | 'busy'
  | 'internal'

export class ApiException extends Error {
  readonly code: string

  constructor(code: string, message: string) {
    super(message)
    this.name = 'ApiException'
    this.code = code
  }
}

/** Whether a rejection value is a command error: an object with a `code` and a `message`. */
export function isApiError(value: unknown): value is { code: unknown; message: unknown } {
  return typeof value === 'object' && value !== null && 'code' in value && 'message' in value
}

/**
 * The text of any thrown or rejected value. Never "[object Object]": an object without a message
 * is shown as its JSON text. May be empty (an empty text, null, undefined).
 */
export function describe(value: unknown): string {
  if (typeof value === 'string') return value
  if (value === null || value === undefined) return ''
  if (value instanceof Error) return value.message !== '' ? value.message : value.name
  if (typeof value === 'object') {
    const message = (value as { message?: unknown }).message
    if (typeof message === 'string') return message
    try {
      const json = JSON.stringify(value)
      if (json !== undefined) return json
    } catch {
      // a cyclic object: fall through to its plain conversion
    }
  }
  return String(value)
}

/** The message of an error object, else the value as text; what a toast or a form shows. */
export function errorMessage(value: unknown): string {
  return describe(value)
}
