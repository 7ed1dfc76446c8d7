#include "common/browser/table_columns.hpp"

namespace vellumgrid::common::browser {

// Cells are placed one after the other, each taking as many columns as it spans. A row
// that a cell of an earlier row in its group reaches into (rowspan) has columns taken
// that its own cells do not show, so it is not placed at all. Results for tables and
// row groups are kept for the one script run that built the function.
const char* const TABLE_COLUMNS_JS = R"JS((() => {
  const CELL = 'td, th, [role="cell"], [role="gridcell"], [role="columnheader"], [role="rowheader"]';
  const HEAD = 'th, [role="columnheader"]';
  const TABLE = 'table, [role="table"], [role="grid"], [role="treegrid"]';
  const ROW = 'tr, [role="row"]';
  const isHtml = (c) => c.tagName === 'TD' || c.tagName === 'TH';
  const cellsOf = (row) => Array.from(row.children).filter((c) => c.matches(CELL));
  const colSpan = (c) => {
    const n = isHtml(c) ? c.colSpan : parseInt(c.getAttribute('aria-colspan'), 10);
    return n >= 1 ? n : 1;
  };
  // How many rows the cell takes, its own included; 0 takes the rest of the group.
  const rowSpan = (c) => {
    const n = isHtml(c) ? c.rowSpan : parseInt(c.getAttribute('aria-rowspan'), 10);
    return Number.isNaN(n) || n < 0 ? 1 : n;
  };
  const reachedRows = new Map();
  const reachedFromAbove = (row) => {
    const group = row.parentElement;
    if (!group) return false;
    if (!reachedRows.has(group)) {
      const reached = new Set();
      let until = -1;
      Array.from(group.children).filter((r) => r.matches(ROW)).forEach((r, i) => {
        if (i <= until) reached.add(r);
        for (const c of cellsOf(r)) {
          const n = rowSpan(c);
          until = Math.max(until, n === 0 ? Infinity : i + n - 1);
        }
      });
      reachedRows.set(group, reached);
    }
    return reachedRows.get(group).has(row);
  };
  const columns = (row, textOf) => {
    if (reachedFromAbove(row)) return [];
    const out = [];
    for (const c of cellsOf(row)) {
      const index = parseInt(c.getAttribute('aria-colindex'), 10);
      if (!Number.isNaN(index) && index !== out.length + 1) return [];
      out.push(textOf(c));
      for (let k = colSpan(c); k > 1; k -= 1) out.push(null);
    }
    return out;
  };
  const headerRows = new Map();
  const headerRowOf = (table) => {
    if (!headerRows.has(table)) {
      const rows = Array.from(table.querySelectorAll(ROW)).filter((r) => {
        if (r.closest(TABLE) !== table) return false;
        if (r.parentElement && r.parentElement.tagName === 'THEAD') return true;
        const cells = cellsOf(r);
        return cells.length > 0 && cells.every((c) => c.matches(HEAD));
      });
      headerRows.set(table, rows.length === 1 ? rows[0] : null);
    }
    return headerRows.get(table);
  };
  return (row, textOf) => {
    const table = row.closest(TABLE);
    const header = table ? headerRowOf(table) : null;
    return { cells: columns(row, textOf), headers: header ? columns(header, textOf) : [] };
  };
})())JS";

}  // namespace vellumgrid::common::browser
