// A local TCP port that nothing listens on, for sign-ins that must fail to reach a server.

import { createServer } from 'node:net'

/** Bound once by the system's choice, then released. */
export async function closedPort(): Promise<number> {
  const server = createServer()
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const address = server.address()
  await new Promise<void>((resolve) => server.close(() => resolve()))
  if (address === null || typeof address === 'string') throw new Error('no port was bound')
  return address.port
}
