// The plan being edited: the overview of the attribute whose page is open, and the selected
// plan's undo and redo state. Every group edit, undo and redo is followed by the after-edit
// reload (overview, attribute statistics and plans together), so that the counts in the frame
// follow each edit.

import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { api } from '~/lib/api'
import { afterNextPaint } from '~/lib/paint'
import type { AttributeOverview, GroupDraft, HistoryState, NormGroup } from '~/lib/types'
import { useSessionStore } from './session'

const NO_HISTORY: HistoryState = { canUndo: false, canRedo: false }

export const usePlanStore = defineStore('plan', () => {
  const session = useSessionStore()

  const attribute = ref<string | null>(null)
  // Replaced whole by every load and never changed in place: thousands of values are held as they
  // came, without a reactive proxy around each.
  const overview = shallowRef<AttributeOverview | null>(null)
  const history = ref<HistoryState>({ ...NO_HISTORY })
  const loading = ref(false)
  // Counts the changes of the selected plan's groups made through this front end (every group
  // edit, undo and redo that the back end accepted), so that a page holding something computed
  // from the plan, the review page's preview, can tell that it no longer matches.
  const revision = ref(0)

  function requiredPlanId(): string {
    const id = session.planId
    if (id === null) throw new Error('Create or select a normalization plan first')
    return id
  }

  // Each load takes a ticket; only the latest one stores its reply, so that a slow answer for an
  // attribute left behind cannot replace the overview of the one opened after it.
  let lastLoad = 0

  /** Loads the overview of `name` (default: the open attribute) in the selected plan. */
  async function load(name: string | null = attribute.value): Promise<void> {
    const ticket = ++lastLoad
    attribute.value = name
    const { projectId, planId, snapshot } = session
    if (!name || projectId === null || planId === null || snapshot === null) {
      overview.value = null
      // An older load that is still waiting no longer owns `loading` and leaves it as it is.
      loading.value = false
      return
    }
    loading.value = true
    try {
      // The page's frame goes out before the back end starts on the overview of 100,000 users,
      // which would otherwise compete with drawing it.
      await afterNextPaint()
      const loaded = await api.attributeOverview(projectId, planId, name)
      if (ticket !== lastLoad) return
      overview.value = loaded
      const state = await api.planHistoryState(planId)
      if (ticket === lastLoad) history.value = state
    } finally {
      if (ticket === lastLoad) loading.value = false
    }
  }

  async function reloadAfterEdit(): Promise<void> {
    revision.value += 1
    await Promise.all([load(), session.refreshAttributes(), session.refreshPlans()])
  }

  async function createGroup(draft: GroupDraft): Promise<NormGroup> {
    const created = await api.createGroup(requiredPlanId(), draft)
    await reloadAfterEdit()
    return created
  }

  async function updateGroup(groupId: string, draft: GroupDraft): Promise<NormGroup> {
    const updated = await api.updateGroup(groupId, draft)
    await reloadAfterEdit()
    return updated
  }

  async function deleteGroup(groupId: string): Promise<void> {
    await api.deleteGroup(groupId)
    await reloadAfterEdit()
  }

  async function undo(): Promise<void> {
    history.value = await api.undoPlanEdit(requiredPlanId())
    await reloadAfterEdit()
  }

  async function redo(): Promise<void> {
    history.value = await api.redoPlanEdit(requiredPlanId())
    await reloadAfterEdit()
  }

  async function refreshHistory(): Promise<void> {
    const id = session.planId
    history.value = id === null ? { ...NO_HISTORY } : await api.planHistoryState(id)
  }

  return { attribute, overview, history, loading, revision, load, createGroup, updateGroup, deleteGroup, undo, redo, refreshHistory }
})
