// The row's text, its cells and its table's header cells as columns, and the plan's
// e-mail cell (common/browser/table_columns.hpp).
//#include "common/browser/reading_prelude.js"
const columnsOf =
//#include "common/browser/table_columns.js"
;
const row = arguments[0], selector = arguments[1];
const text = wholeTextOf(reader);
const columns = columnsOf(row, text);
let emailCell = null;
if (selector) {
  let cell = null;
  try { cell = row.querySelector(selector); } catch (e) { return { bad_selector: String(e.message || e) }; }
  if (cell) emailCell = text(cell);
}
return { text: text(row), cells: columns.cells, headers: columns.headers, item: columns.item, email_cell: emailCell };
