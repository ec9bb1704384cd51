// The rules of the sign-in form on the connect page that are more than showing a field: which
// connection securities are offered, how the detected environment fills empty fields, and how the
// form's texts become the request that the back end reads.

import type { AuthMethod, ConnectRequest, Environment, Project, Transport } from './types'

/** The example host name of a domain controller; the back end's own host-name message uses it too. */
export const EXAMPLE_CONTROLLER_HOST = 'dc01.corp.example.com'

export interface TransportOption {
  value: Transport
  label: string
  hint: string
}

const passwordSafe: readonly TransportOption[] = [
  { value: 'ldaps', label: 'LDAPS (636)', hint: 'TLS, certificate validated' },
  { value: 'startTls', label: 'StartTLS (389)', hint: 'TLS upgrade, certificate validated' },
]

const kerberosSealed: TransportOption = {
  value: 'kerberosSealed',
  label: 'Kerberos-sealed LDAP (389)',
  hint: 'encrypted by Kerberos',
}

/** The securities offered for a sign-in method: Kerberos sealing only with the Windows sign-in. */
export function offeredTransports(method: AuthMethod): readonly TransportOption[] {
  return method === 'integratedWindows' ? [...passwordSafe, kerberosSealed] : passwordSafe
}

/**
 * The security to keep when the sign-in method changes: a password never goes over a
 * Kerberos-sealed connection, so leaving the Windows sign-in falls back to LDAPS.
 */
export function transportFor(method: AuthMethod, transport: Transport): Transport {
  return method === 'explicitCredentials' && transport === 'kerberosSealed' ? 'ldaps' : transport
}

export interface PrefillFields {
  server: string
  domain: string
}

/**
 * Fills the empty server and domain fields: from the detected environment first, else from what
 * the selected project stored. A field that already holds text is left as it is.
 */
export function prefill(fields: PrefillFields, environment: Environment | null, project: Project | null): PrefillFields {
  const server =
    fields.server !== '' ? fields.server : firstText(environment?.domainController, project?.connection.server)
  const domain =
    fields.domain !== ''
      ? fields.domain
      : firstText(environment?.netbiosDomain, environment?.dnsDomain, project?.connection.domain)
  return { server, domain }
}

// The first of the candidates that holds text; an empty text counts as none.
function firstText(...candidates: (string | null | undefined)[]): string {
  return candidates.find((text): text is string => typeof text === 'string' && text !== '') ?? ''
}

/** What the form says under the port field when its text is no port. */
export const PORT_PROBLEM = 'Enter a port from 1 to 65535, or leave the field empty for the default port.'

// Empty, or the word of the placeholder: the default port of the chosen security.
const isDefaultPort = (trimmed: string) => trimmed === '' || trimmed.toLowerCase() === 'auto'

/**
 * What is wrong with the port field's text, or null when nothing is: empty or "auto" asks for the
 * default port, anything else must be a whole number from 1 to 65535 in decimal digits (blanks
 * around it aside). So "1.5", "99999" and "0x27C" are refused here, not taken as some other port.
 */
export function portProblem(text: string): string | null {
  const trimmed = text.trim()
  if (isDefaultPort(trimmed)) return null
  if (!/^[0-9]+$/.test(trimmed)) return PORT_PROBLEM
  const port = Number(trimmed)
  return port >= 1 && port <= 65535 ? null : PORT_PROBLEM
}

/** The port field as the request's port: null for the default (and for a text that is no port). */
export function portNumber(text: string): number | null {
  const trimmed = text.trim()
  if (isDefaultPort(trimmed) || portProblem(trimmed) !== null) return null
  return Number(trimmed)
}

export interface ConnectFormFields {
  server: string
  port: string
  transport: Transport
  authMethod: AuthMethod
  domain: string
  username: string
  baseDn: string
}

/**
 * The request of one sign-in. The password goes along only for a password sign-in; the caller
 * hands it in and drops the request once it has been sent.
 */
export function connectRequest(fields: ConnectFormFields, password: string): ConnectRequest {
  return {
    server: fields.server,
    port: portNumber(fields.port),
    transport: fields.transport,
    authMethod: fields.authMethod,
    domain: fields.domain,
    username: fields.username,
    password: fields.authMethod === 'explicitCredentials' ? password : null,
    baseDn: fields.baseDn === '' ? null : fields.baseDn,
  }
}
