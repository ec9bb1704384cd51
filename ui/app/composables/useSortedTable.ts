// A table of rows that the user sorts by clicking the column headers, for VirtualTable.

import { getCoreRowModel, getSortedRowModel, useVueTable, type SortingState, type TableOptions } from '@tanstack/vue-table'
import { ref } from 'vue'

/**
 * The table of `rows()` in `columns`, unsorted at first. Its options read the rows and the
 * sorting when asked, so what reads the table's rows follows both.
 */
export function useSortedTable<T>(options: {
  rows: () => T[]
  columns: TableOptions<T>['columns']
  rowId: (row: T) => string
}) {
  const sorting = ref<SortingState>([])
  return useVueTable({
    get data() {
      return options.rows()
    },
    columns: options.columns,
    state: {
      get sorting() {
        return sorting.value
      },
    },
    onSortingChange: (updater) => {
      sorting.value = typeof updater === 'function' ? updater(sorting.value) : updater
    },
    getRowId: options.rowId,
    getCoreRowModel: getCoreRowModel(),
    getSortedRowModel: getSortedRowModel(),
  })
}
