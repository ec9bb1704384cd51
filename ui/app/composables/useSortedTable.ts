// A table of rows that the user filters and sorts by clicking the column headers, for VirtualTable.
//
// The table model is built once per row list: a filter keeps rows of that model (it never makes
// new rows), and a header click sorts the rows the filter kept. So a keystroke in a filter field
// over tens of thousands of rows costs one pass over them, not a new model.
//
// The model's rows are light: each holds its id, index and original record and reads its values,
// and becomes a full row of the table library (with its cells and the rest of its methods) only
// when something asks for more, which the virtualised table does for the rows it draws. A full row
// costs dozens of closures; tens of thousands of them took seconds in the window's engine. The
// sorting is the library's, with the same comparisons and order, over these rows as they are (the
// library copies every row before it sorts).

import {
  createRow,
  memo,
  sortingFns,
  useVueTable,
  type ColumnDef,
  type Row,
  type RowModel,
  type SortingFn,
  type SortingState,
  type Table,
  type TableOptions,
} from '@tanstack/vue-table'
import { ref } from 'vue'
import { inTasksAfterNextPaint } from '~/lib/paint'

/**
 * Which rows a filter keeps, given each row and its index in the row list; null keeps every row
 * (and costs nothing).
 */
export type RowFilter<T> = ((row: T, index: number) => boolean) | null

/**
 * The table of `rows()` in `columns`, unsorted at first, keeping the rows that `filter()` keeps.
 * Its options read the rows, the filter and the sorting when asked, so what reads the table's
 * rows follows all three. `filter()` must give the same function for as long as the filter is
 * the same (a computed value), as its identity tells the model whether to filter again.
 */
export function useSortedTable<T>(options: {
  rows: () => readonly T[]
  columns: TableOptions<T>['columns']
  rowId: (row: T) => string
  filter?: () => RowFilter<T>
}) {
  const sorting = ref<SortingState>([])
  const filter = options.filter ?? (() => null)
  const ordering = new LibraryOrdering<T>()
  const table: Table<T> = useVueTable({
    get data() {
      // The model only reads the list; it is typed as mutable by the library alone.
      return options.rows() as T[]
    },
    columns: ordering.columns(options.columns),
    state: {
      get sorting() {
        return sorting.value
      },
    },
    onSortingChange: (updater) => {
      sorting.value = typeof updater === 'function' ? updater(sorting.value) : updater
    },
    getRowId: options.rowId,
    getCoreRowModel: (model) =>
      memo(
        () => [model.options.data] as const,
        (data) => {
          const rows = lightRows(model, data, options.rowId)
          ordering.prepareAhead(model)
          return rows
        },
        NO_DEBUG,
      ),
    getFilteredRowModel: (model) =>
      memo(
        () => [model.getPreFilteredRowModel(), filter()] as const,
        (all, keep) => (keep === null ? all : rowModel(all.rows.filter((row) => keep(row.original, row.index)))),
        NO_DEBUG,
      ),
    getSortedRowModel: (model) =>
      memo(
        () => [model.getState().sorting, model.getPreSortedRowModel()] as const,
        (state, rows) => {
          ordering.prepare(model)
          return sortedRows(model, state, rows, ordering)
        },
        NO_DEBUG,
      ),
  })
  return table
}

const NO_DEBUG = { key: false, debug: () => false } as const

/** A row model over `rows`; the lookup by id is made when first asked for. */
function rowModel<T>(rows: Row<T>[]): RowModel<T> {
  let byId: Record<string, Row<T>> | null = null
  return {
    rows,
    flatRows: rows,
    get rowsById() {
      if (byId === null) {
        byId = {}
        for (const row of rows) byId[row.id] = row
      }
      return byId
    },
  }
}

// The members of a light row that it has itself; every other member of a row is the full row's.
interface Light<T> {
  id: string
  index: number
  original: T
  depth: number
  parentId: string | undefined
  subRows: Row<T>[]
  _valuesCache: Record<string, unknown>
  _uniqueValuesCache: Record<string, unknown>
  _table: Table<T>
  _full: Row<T> | null
}

const OWN = new Set(['id', 'index', 'original', 'depth', 'parentId', 'subRows', '_valuesCache', '_uniqueValuesCache'])

/**
 * The prototype of the light rows of one table: the value readers of the library's row, and for
 * every other method of a full row one that makes the full row (once) and asks it.
 */
function lightPrototype<T>(table: Table<T>, sample: T): object {
  const proto: Record<string, unknown> = {
    getValue(this: Light<T>, columnId: string) {
      if (Object.prototype.hasOwnProperty.call(this._valuesCache, columnId)) return this._valuesCache[columnId]
      const column = this._table.getColumn(columnId)
      if (!column?.accessorFn) return undefined
      const value = column.accessorFn(this.original, this.index)
      this._valuesCache[columnId] = value
      return value
    },
    renderValue(this: Light<T> & Row<T>, columnId: string) {
      return this.getValue(columnId) ?? this._table.options.renderFallbackValue
    },
  }
  const full = (row: Light<T>): Row<T> => {
    row._full ??= createRow(row._table, row.id, row.original, row.index, row.depth, undefined, row.parentId)
    return row._full
  }
  const model = createRow(table, '', sample, 0, 0) as unknown as Record<string, unknown>
  for (const name of Object.keys(model)) {
    if (OWN.has(name) || name in proto || typeof model[name] !== 'function') continue
    proto[name] = function (this: Light<T>, ...args: unknown[]) {
      return (full(this) as unknown as Record<string, (...a: unknown[]) => unknown>)[name]!(...args)
    }
  }
  // State the library's features keep on a row, read from the full row.
  for (const name of Object.keys(model)) {
    if (OWN.has(name) || name in proto) continue
    Object.defineProperty(proto, name, {
      get(this: Light<T>) {
        return (full(this) as unknown as Record<string, unknown>)[name]
      },
      set(this: Light<T>, value: unknown) {
        ;(full(this) as unknown as Record<string, unknown>)[name] = value
      },
    })
  }
  return proto
}

function lightRows<T>(table: Table<T>, data: readonly T[], rowId: (row: T) => string): RowModel<T> {
  if (data.length === 0) return rowModel([])
  const proto = lightPrototype(table, data[0]!)
  const rows: Row<T>[] = new Array(data.length)
  for (let i = 0; i < data.length; i++) {
    const row: Light<T> = Object.create(proto)
    row.id = rowId(data[i]!)
    row.index = i
    row.original = data[i]!
    row.depth = 0
    row.parentId = undefined
    row.subRows = []
    row._valuesCache = {}
    row._uniqueValuesCache = {}
    row._table = table
    row._full = null
    rows[i] = row as unknown as Row<T>
  }
  return rowModel(rows)
}

/**
 * The library's sorted row model (getSortedRowModel) for rows without sub-rows, without its copy
 * of every row: the sortable columns of the sort state in order, each by its sorting function
 * with its undefined-values rule, descending and inversion; ties keep the rows' own order. Every
 * value is read once per row list, not at each comparison (`valueOf`); `sortKey` gives, for a
 * column that this file orders, each row's comparison key and the comparison of two keys, which
 * then stand in for the sorting function.
 */
function sortedRows<T>(
  table: Table<T>,
  state: SortingState,
  model: RowModel<T>,
  ordering: LibraryOrdering<T>,
): RowModel<T> {
  if (model.rows.length === 0 || state.length === 0) return model
  const sorts = state.flatMap((entry) => {
    const column = table.getColumn(entry.id)
    if (!column?.getCanSort()) return []
    return [
      {
        id: entry.id,
        desc: entry.desc ?? false,
        sortUndefined: column.columnDef.sortUndefined,
        invert: column.columnDef.invertSorting ?? false,
        sortingFn: column.getSortingFn(),
        key: ordering.sortKey(entry.id),
        value: ordering.valueOf(entry.id),
      },
    ]
  })
  const rows = model.rows
  const only = sorts.length === 1 ? sorts[0]! : null
  if (only?.key) {
    // One column compared by its keys, the usual header click.
    const { key, compare } = only.key
    const missing = only.sortUndefined ? rows.some((row) => only.value(row) === undefined) : false
    if (!missing) {
      const keys = rows.map(key)
      const order = rows.map((_, i) => i)
      const after = (only.desc ? -1 : 1) * (only.invert ? -1 : 1)
      order.sort((a, b) => {
        const order = compare(keys[a], keys[b])
        return order === 0 ? rows[a]!.index - rows[b]!.index : order * after
      })
      return rowModel(order.map((i) => rows[i]!))
    }
  }
  const decorated = rows.map((row) => ({
    row,
    undefinedAt: sorts.map((sort) => (sort.sortUndefined ? sort.value(row) === undefined : false)),
    keys: sorts.map((sort) => (sort.key ? sort.key.key(row) : null)),
  }))
  decorated.sort((a, b) => {
    for (let i = 0; i < sorts.length; i++) {
      const sort = sorts[i]!
      let order = 0
      if (sort.sortUndefined) {
        const aUndefined = a.undefinedAt[i]!
        const bUndefined = b.undefinedAt[i]!
        if (aUndefined || bUndefined) {
          if (sort.sortUndefined === 'first') return aUndefined ? -1 : 1
          if (sort.sortUndefined === 'last') return aUndefined ? 1 : -1
          order = aUndefined && bUndefined ? 0 : aUndefined ? sort.sortUndefined : -sort.sortUndefined
        }
      }
      if (order === 0) {
        if (sort.key) {
          order = sort.key.compare(a.keys[i], b.keys[i])
        } else {
          order = sort.sortingFn(a.row, b.row, sort.id)
        }
      }
      if (order !== 0) {
        if (sort.desc) order = -order
        if (sort.invert) order = -order
        return order
      }
    }
    return a.row.index - b.row.index
  })
  return rowModel(decorated.map((entry) => entry.row))
}

type Ordering = 'text' | 'alphanumeric' | 'datetime' | 'basic'

/**
 * The table library's automatic choice of a column's sorting (its "auto" sorting function), made
 * once per filtered row list instead of once per sort, and its text comparison with every row's
 * lower-case key computed once instead of at every comparison. The order is the library's own:
 * a Date value makes it by date; else, looking at the rows from the eleventh on, a text holding
 * a digit makes it alphanumeric, any text makes it by lower-case text, and otherwise the values
 * are compared as they are.
 *
 * A column's values and keys are read once per row list, straight from its accessor into arrays
 * by row index: the row's own value cache is a property added to each of tens of thousands of
 * rows, which cost more than the sort itself.
 */
class LibraryOrdering<T> {
  private table: Table<T> | null = null
  private rows: RowModel<T> | null = null
  private coreRows: RowModel<T> | null = null
  private readonly chosen = new Map<string, Ordering>()
  private readonly ordered = new Set<string>() // the ids of the columns sorted this way
  private readonly values = new Map<string, unknown[]>()
  private readonly lowerKeys = new Map<string, string[]>()
  private ahead = 0 // the number of the newest row list whose keys are made ahead

  /** The columns, each with an accessor and no sorting of its own given this ordering (by its id). */
  columns(defs: ColumnDef<T, unknown>[]): ColumnDef<T, unknown>[] {
    return defs.map((def) => {
      const accessed = 'accessorKey' in def || 'accessorFn' in def
      if (!accessed || def.sortingFn !== undefined || def.enableSorting === false) return def
      const sortingFn: SortingFn<T> = (a, b, columnId) => this.compare(a, b, columnId)
      const id = def.id ?? ('accessorKey' in def ? String(def.accessorKey) : undefined)
      if (id !== undefined) this.ordered.add(id)
      return { ...def, sortingFn }
    })
  }

  /** Called before the sorted rows are asked for: the choices follow the filtered rows. */
  prepare(table: Table<T>): void {
    this.table = table
    const core = table.getCoreRowModel()
    if (core !== this.coreRows) {
      this.coreRows = core
      this.values.clear()
      this.lowerKeys.clear()
    }
    const filtered = table.getFilteredRowModel()
    if (filtered !== this.rows) {
      this.rows = filtered
      this.chosen.clear()
    }
  }

  /**
   * Once the page has drawn its next frame, makes the values, keys and choice of every column
   * that this ordering sorts, one column per task, so that a header click over a long list finds
   * them made. A newer row list stops the work for an older one.
   */
  prepareAhead(table: Table<T>): void {
    const mine = ++this.ahead
    const steps = [...this.ordered].map((columnId) => () => {
      // Reading the table may find a newer row list, which then has work of its own ahead.
      this.prepare(table)
      if (mine !== this.ahead) return
      this.columnLowerKeys(columnId)
      this.choice(columnId)
    })
    inTasksAfterNextPaint(steps, () => mine === this.ahead)
  }

  /** A row's value of a column, as the row's getValue gives it. */
  valueOf(columnId: string): (row: Row<T>) => unknown {
    const values = this.columnValues(columnId)
    return (row) => values[row.index]
  }

  /**
   * The comparison keys of a column that this ordering sorts by its text now (lower case, as it
   * is, or split into its runs of digits and the text between them), else null.
   */
  sortKey(columnId: string): SortKey<T> | null {
    if (!this.ordered.has(columnId)) return null
    switch (this.choice(columnId)) {
      case 'text': {
        const keys = this.columnLowerKeys(columnId)
        return { key: (row) => keys[row.index]!, compare: compareBasic as (x: unknown, y: unknown) => number }
      }
      case 'alphanumeric': {
        const keys = this.columnLowerKeys(columnId)
        const parts = new Map<string, AlphanumericParts>()
        return {
          key: (row) => {
            const text = keys[row.index]!
            let found = parts.get(text)
            if (found === undefined) {
              found = alphanumericParts(text)
              parts.set(text, found)
            }
            return found
          },
          compare: compareAlphanumeric as (x: unknown, y: unknown) => number,
        }
      }
      default:
        return null
    }
  }

  private columnValues(columnId: string): unknown[] {
    let values = this.values.get(columnId)
    if (values === undefined) {
      const rows = this.coreRows?.rows ?? []
      const accessor = this.table?.getColumn(columnId)?.accessorFn
      values = new Array<unknown>(rows.length)
      for (let i = 0; i < rows.length; i++) {
        const row = rows[i]!
        values[row.index] = accessor ? accessor(row.original, row.index) : undefined
      }
      this.values.set(columnId, values)
    }
    return values
  }

  private columnLowerKeys(columnId: string): string[] {
    let keys = this.lowerKeys.get(columnId)
    if (keys === undefined) {
      keys = this.columnValues(columnId).map((value) => asText(value).toLowerCase())
      this.lowerKeys.set(columnId, keys)
    }
    return keys
  }

  private choice(columnId: string): Ordering {
    let found = this.chosen.get(columnId)
    if (found === undefined) {
      found = chooseOrdering(this.rows?.flatRows ?? [], this.columnValues(columnId))
      this.chosen.set(columnId, found)
    }
    return found
  }

  // The library's own comparison of the chosen ordering. The sorted rows compare the text
  // orderings by their keys (sortKey); this serves the others.
  private compare(a: Row<T>, b: Row<T>, columnId: string): number {
    return sortingFns[this.choice(columnId)](a, b, columnId)
  }
}

/** A row's comparison key of one column and the comparison of two such keys. */
interface SortKey<T> {
  key: (row: Row<T>) => unknown
  compare: (x: unknown, y: unknown) => number
}

function compareBasic(x: string, y: string): number {
  return x === y ? 0 : x > y ? 1 : -1
}

// A text as the library's alphanumeric comparison takes it apart: its runs of digits and the
// texts between them, each run with its number (NaN for a text).
interface AlphanumericParts {
  parts: string[]
  numbers: number[]
}

function alphanumericParts(text: string): AlphanumericParts {
  const parts = text.split(/([0-9]+)/).filter(Boolean)
  return { parts, numbers: parts.map((part) => parseInt(part, 10)) }
}

// The library's compareAlphanumeric over parts taken apart once. Of a run of digits and a text,
// the text comes first, as the library's ordering of the pair of numbers [NaN, n] puts it.
function compareAlphanumeric(a: AlphanumericParts, b: AlphanumericParts): number {
  const shorter = Math.min(a.parts.length, b.parts.length)
  for (let i = 0; i < shorter; i++) {
    const aa = a.parts[i]!
    const bb = b.parts[i]!
    const an = a.numbers[i]!
    const bn = b.numbers[i]!
    const aText = Number.isNaN(an)
    const bText = Number.isNaN(bn)
    if (aText && bText) {
      if (aa > bb) return 1
      if (bb > aa) return -1
      continue
    }
    if (aText || bText) return aText ? -1 : 1
    if (an > bn) return 1
    if (bn > an) return -1
  }
  return a.parts.length - b.parts.length
}

const DIGIT = /[0-9]/

function chooseOrdering<T>(rows: readonly Row<T>[], values: readonly unknown[]): Ordering {
  let isText = false
  // From the eleventh row on, as the library looks.
  for (let i = 10; i < rows.length; i++) {
    const value = values[rows[i]!.index]
    if (value instanceof Date) return 'datetime'
    if (typeof value === 'string') {
      isText = true
      if (DIGIT.test(value)) return 'alphanumeric'
    }
  }
  return isText ? 'text' : 'basic'
}

// The library's text of a value for its text comparisons.
function asText(value: unknown): string {
  if (typeof value === 'number') return Number.isFinite(value) ? String(value) : ''
  return typeof value === 'string' ? value : ''
}
