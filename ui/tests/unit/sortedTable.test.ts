import { getCoreRowModel, getSortedRowModel, useVueTable, type ColumnDef, type SortingState } from '@tanstack/vue-table'
import { describe, expect, it } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { useSortedTable } from '~/composables/useSortedTable'

interface Item {
  id: number
  name: string
  count: number
}

const columns: ColumnDef<Item>[] = [
  { id: 'name', accessorKey: 'name' },
  { id: 'count', accessorKey: 'count', sortDescFirst: true },
]

// The table library sorting the same rows by itself, as the order to keep.
function librarysOrder(items: Item[], sorting: SortingState): number[] {
  const table = useVueTable({
    data: items,
    columns,
    state: { sorting },
    getRowId: (item) => String(item.id),
    getCoreRowModel: getCoreRowModel(),
    getSortedRowModel: getSortedRowModel(),
  })
  return table.getRowModel().rows.map((row) => row.original.id)
}

const names = (list: string[]) => list.map((name, id) => ({ id, name, count: (id * 7) % 5 }))

describe('useSortedTable', () => {
  // Names with and without digits, in mixed case and with ties; fewer than eleven rows too, where
  // the library compares the texts as they are (upper case first).
  const cases: [string, Item[]][] = [
    ['letters only, mixed case', names(['beta', 'Alpha', 'alpha', 'Gamma', 'delta', 'Beta', 'eta', 'zeta', 'Theta', 'iota', 'kappa', 'Lambda', 'mu', 'Nu'])],
    ['a digit from the eleventh row on', names(['b', 'a', 'c', 'B', 'A', 'C', 'd', 'e', 'f', 'g', 'item 10', 'item 9', 'Item 100', 'item 2', '10 b', 'b 10', 'b10', '2b', 'b', 'item 10x', 'item 010'])],
    ['a digit only in the first ten rows', names(['x 10', 'x 9', 'x 2', 'b', 'a', 'c', 'B', 'A', 'C', 'd', 'e', 'f', 'g', 'h'])],
    ['ten rows or fewer', names(['b', 'B', 'a', 'A', 'c 10', 'c 9'])],
  ]
  const sortings: SortingState[] = [[{ id: 'name', desc: false }], [{ id: 'name', desc: true }], [{ id: 'count', desc: true }], [{ id: 'count', desc: false }]]

  it.each(cases)('sorts as the table library does: %s', async (_name, items) => {
    const scope = effectScope()
    const rows = ref(items)
    const keepOdd = ref<((item: Item) => boolean) | null>(null)
    const table = scope.run(() =>
      useSortedTable({ rows: () => rows.value, columns, rowId: (item) => String(item.id), filter: () => keepOdd.value }),
    )!
    for (const sorting of sortings) {
      table.setSorting(sorting)
      await nextTick()
      expect(table.getRowModel().rows.map((row) => row.original.id), JSON.stringify(sorting)).toEqual(librarysOrder(items, sorting))
    }
    // Filtered, the choice follows the rows that are kept.
    keepOdd.value = (item) => item.id % 2 === 1
    await nextTick()
    for (const sorting of sortings) {
      table.setSorting(sorting)
      await nextTick()
      const kept = items.filter((item) => item.id % 2 === 1)
      expect(table.getRowModel().rows.map((row) => row.original.id), JSON.stringify(sorting)).toEqual(librarysOrder(kept, sorting))
    }
    scope.stop()
  })

  it('sorts by keys made ahead, and a new row list by its own keys', async () => {
    const scope = effectScope()
    const first = names(['delta', 'Alpha', 'charlie', 'Bravo', 'echo', 'foxtrot', 'golf', 'hotel', 'india', 'juliet', 'kilo', 'Lima'])
    const second = names(['zulu', 'yankee', 'X-ray', 'whiskey', 'victor', 'Uniform', 'tango', 'sierra', 'romeo', 'quebec', 'papa', 'oscar', 'november', 'Mike'])
    const rows = ref(first)
    const table = scope.run(() => useSortedTable({ rows: () => rows.value, columns, rowId: (item) => String(item.id) }))!
    const settled = () => new Promise((resolve) => setTimeout(resolve, 50))
    expect(table.getRowModel().rows).toHaveLength(first.length)
    await settled()
    const ascending: SortingState = [{ id: 'name', desc: false }]
    table.setSorting(ascending)
    await nextTick()
    expect(table.getRowModel().rows.map((row) => row.original.id)).toEqual(librarysOrder(first, ascending))
    rows.value = second
    await nextTick()
    expect(table.getRowModel().rows.map((row) => row.original.id)).toEqual(librarysOrder(second, ascending))
    await settled()
    table.setSorting([{ id: 'name', desc: true }])
    await nextTick()
    expect(table.getRowModel().rows.map((row) => row.original.id)).toEqual(librarysOrder(second, [{ id: 'name', desc: true }]))
    scope.stop()
  })

  it('keeps the rows of one model when filtering, and every row again without a filter', async () => {
    const scope = effectScope()
    const items = names(['a', 'b', 'c', 'd'])
    const keep = ref<((item: Item) => boolean) | null>(null)
    const table = scope.run(() => useSortedTable({ rows: () => items, columns, rowId: (item) => String(item.id), filter: () => keep.value }))!
    const all = table.getRowModel().rows
    keep.value = (item) => item.name !== 'b'
    await nextTick()
    const kept = table.getRowModel().rows
    expect(kept.map((row) => row.original.name)).toEqual(['a', 'c', 'd'])
    expect(kept.every((row) => all.includes(row))).toBe(true)
    keep.value = null
    await nextTick()
    expect(table.getRowModel().rows).toEqual(all)
    scope.stop()
  })
})
