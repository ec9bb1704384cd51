import { h, type FunctionalComponent } from 'vue'
import { revealInvisible, visualizeWhitespace } from '~/lib/format'

/**
 * An attribute value as every table and dialog shows it: its spaces, invisible and reordering
 * characters made visible, on one line that is cut with an ellipsis where it does not fit, and the
 * whole value (its invisible characters shown too) as its tooltip. Its text cannot reorder the text
 * around it (the class `value-text`). A functional component: an audit log draws two a row for
 * thousands of rows.
 */
const ValueText: FunctionalComponent<{ value: string }> = (props) =>
  h(
    'span',
    { class: 'value-text block truncate', title: revealInvisible(props.value), 'data-selectable': '' },
    visualizeWhitespace(props.value),
  )
ValueText.props = ['value']

export default ValueText
