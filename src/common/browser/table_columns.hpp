#pragma once
// Where a table row's cells stand: the page-script function that places a row's cells and
// the header cells over them in columns, shared by the page snapshots and by the scripts
// that read one row.

namespace vellumgrid::common::browser {

// A JavaScript function expression (table_columns.js), (row, textOf) => ({cells, headers,
// item}). Each list has one entry per column: a cell covering n columns (colspan,
// aria-colspan) gives textOf(cell) in its first column and null in the n - 1 others.
//   cells    the row's own cells; empty when they cannot be placed from the first column
//            on (a cell of an earlier row reaches down into the row, or the page's
//            aria-colindex says another column);
//   headers  the header row over the row: the last row of the table's <thead>, else the
//            header-cell rows before the first row of the body (of several drawn side by
//            side, the one above the row), else the header of a table of header rows
//            only drawn right above the row's table (a header split off to stay in
//            view). Footer rows, section headings (one cell across the table) and rows
//            of filter fields are never the header. Columns of the row after the last
//            header cell are unlabelled: ''. Empty when there is no header; shorter
//            than cells when the row's first cell shows nothing under a labelled header
//            cell (the header may lack a cell at the row's start).
//   item     false for a row that is no item of the list: a header, footer, filter or
//            section-heading row (header cells only), or a part of a row drawn in parts.
// A row drawn in parts (columns pinned in a table or row container of their own beside
// the rest: row groups drawn side by side with as many rows, the rows at one position
// drawn at the same height) is one row: the part with the most columns gives the parts'
// cells and headers joined from left to right, the other parts give none and no item.
// Whether a row and its header cover the same columns is for the caller to judge.
extern const char* const TABLE_COLUMNS_JS;

}  // namespace vellumgrid::common::browser
