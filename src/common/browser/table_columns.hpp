#pragma once
// Where a table row's cells stand: the page-script function that places a row's cells and
// its table's header cells in columns, shared by the page snapshots and by the scripts
// that read one row.

namespace vellumgrid::common::browser {

// A JavaScript function expression, (row, textOf) => ({cells, headers}). Each list has
// one entry per column: a cell covering n columns (colspan, aria-colspan) gives
// textOf(cell) in its first column and null in the n - 1 others.
//   cells    the row's own cells; empty when they cannot be placed from the first column
//            on (a cell of an earlier row reaches down into the row, or the page's
//            aria-colindex says another column);
//   headers  the header row of the row's table; empty when the table has none or more
//            than one, or its cells cannot be placed like that.
// Whether a row and its header cover the same columns is for the caller to judge.
extern const char* const TABLE_COLUMNS_JS;

}  // namespace vellumgrid::common::browser
