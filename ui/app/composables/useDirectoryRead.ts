// Reading the directory from a page's button: through the session store, which first makes sure a
// project exists; one read at a time across the front end (`reading` is the store's, so every
// read button is disabled while any read runs); a failure as the error toast "Reading the
// directory failed"; on success the toast the page chooses, by default "Directory read".

import { storeToRefs } from 'pinia'
import { formatNumber } from '~/lib/format'
import type { Snapshot } from '~/lib/types'
import { useNotificationsStore } from '~/stores/notifications'
import { useSessionStore } from '~/stores/session'

export function useDirectoryRead() {
  const session = useSessionStore()
  const notifications = useNotificationsStore()
  const { reading } = storeToRefs(session)

  const directoryRead = (taken: Snapshot) =>
    notifications.success('Directory read', `${formatNumber(taken.userCount)} users loaded. Nothing was changed.`)

  /** Reads the directory unless a read runs already; `onRead` tells of a new snapshot. */
  async function read(onRead: (taken: Snapshot) => void = directoryRead): Promise<void> {
    if (reading.value) return
    const taken = await notifications.guard(() => session.readDirectory(), 'Reading the directory failed')
    if (taken.ok) onRead(taken.value)
  }

  return { reading, read }
}
