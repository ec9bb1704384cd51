// What the shared VirtualTable reads from a column definition's meta.
import '@tanstack/table-core'

declare module '@tanstack/table-core' {
  interface ColumnMeta<TData extends RowData, TValue> {
    /** The column's grid track; default minmax(0,1fr). */
    width?: string
    /** A column of numbers: set flush right, with digits of equal width. */
    numeric?: boolean
    /** A column that only decorates (an arrow between two values): hidden from assistive technology. */
    decorative?: boolean
  }
}
