(() => {
  // Cells are placed one after the other, each taking as many columns as it spans. A row
  // that a cell of an earlier row in its group reaches into (rowspan) has columns taken
  // that its own cells do not show, so it is not placed at all. Results for tables and
  // row groups are kept for the one script run that built the function.
  const CELL = 'td, th, [role="cell"], [role="gridcell"], [role="columnheader"], [role="rowheader"]';
  const HEAD = 'th, [role="columnheader"]';
  const TABLE = 'table, [role="table"], [role="grid"], [role="treegrid"]';
  const ROW = 'tr, [role="row"]';
  // Fields a person types or picks a value in; a checkbox or a button is no filter.
  const FIELD = 'select, textarea, input:not([type="checkbox"]):not([type="radio"]):not([type="button"])' +
                ':not([type="submit"]):not([type="reset"]):not([type="image"]):not([type="hidden"])';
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
  const drawn = (el) => el.getClientRects().length > 0;
  const rowsOf = (group) => Array.from(group.children).filter((r) => r.matches(ROW));
  const reachedRows = new Map();
  const reachedFromAbove = (row) => {
    const group = row.parentElement;
    if (!group) return false;
    if (!reachedRows.has(group)) {
      const reached = new Set();
      let until = -1;
      rowsOf(group).forEach((r, i) => {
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

  const sectionOf = (r) => (r.parentElement ? r.parentElement.tagName : '');
  const allHeaderCells = (r) => {
    const cells = cellsOf(r);
    return cells.length > 0 && cells.every((c) => c.matches(HEAD));
  };
  // A row of search or filter fields under the labels: it labels nothing.
  const filterRow = (r, textOf) => {
    const cells = cellsOf(r);
    return cells.some((c) => c.querySelector(FIELD)) && cells.every((c) => c.querySelector(FIELD) || !textOf(c));
  };
  // One cell across the table: the heading of a section of rows, not of columns.
  const headingRow = (r) => {
    const cells = cellsOf(r);
    return cells.length === 1 && colSpan(cells[0]) > 1;
  };
  const besideEachOther = (a, b) => a.left < b.right - 1 && b.left < a.right - 1;
  // The header rows of a table among its own rows: the last row of <thead>, or without
  // one, the header-cell rows before the first row of the body. Rows of the footer,
  // section headings and filter rows are no header.
  const headerRows = new Map();
  const ownHeaderRows = (table, textOf) => {
    if (headerRows.has(table)) return headerRows.get(table);
    const rows = Array.from(table.querySelectorAll(ROW)).filter((r) => r.closest(TABLE) === table && drawn(r));
    const inHead = rows.filter((r) => sectionOf(r) === 'THEAD' && cellsOf(r).length && !filterRow(r, textOf));
    let found = inHead.slice(-1);
    if (!found.length) {
      for (const r of rows) {
        if (sectionOf(r) === 'TFOOT' || filterRow(r, textOf)) continue;
        if (!allHeaderCells(r)) break;
        if (!headingRow(r)) found.push(r);
      }
    }
    headerRows.set(table, found);
    return found;
  };
  // Of those, the last one drawn above the row: a grid whose pinned columns have a header
  // row of their own draws its header rows side by side.
  const ownHeader = (table, row, textOf) => {
    const candidates = ownHeaderRows(table, textOf);
    const box = row.getBoundingClientRect();
    for (let i = candidates.length - 1; i >= 0; i -= 1)
      if (besideEachOther(candidates[i].getBoundingClientRect(), box)) return candidates[i];
    return null;
  };
  // A table drawn as two (a header that stays in view as the body scrolls): a table of
  // header rows only, drawn right above the row's table, in the element just before it.
  const splitHeader = (table, row, textOf) => {
    let el = table;
    for (let up = 0; up < 3 && el; up += 1, el = el.parentElement) {
      const before = el.previousElementSibling;
      if (!before) continue;
      const inside = before.matches(TABLE) ? [before] : Array.from(before.querySelectorAll(TABLE));
      const top = inside[inside.length - 1];
      if (!top) return null;
      const rows = Array.from(top.querySelectorAll(ROW)).filter((r) => r.closest(TABLE) === top && drawn(r));
      if (rows.some((r) => sectionOf(r) !== 'THEAD' && !allHeaderCells(r) && !filterRow(r, textOf))) return null;
      const a = top.getBoundingClientRect(), b = table.getBoundingClientRect();
      if (a.bottom > b.top + 1 || !besideEachOther(a, b)) return null;
      return ownHeader(top, row, textOf);
    }
    return null;
  };
  const headerOf = (row, textOf) => {
    const table = row.closest(TABLE);
    if (!table) return null;
    return ownHeader(table, row, textOf) || (ownHeaderRows(table, textOf).length ? null : splitHeader(table, row, textOf));
  };
  // The labels over `cells`. Cells after the last header cell are unlabelled (''), unless
  // the row's first cell shows nothing under a labelled header cell: then the header may
  // lack a cell at the row's start (a selection box), and the labels are left shorter.
  const headerColumns = new Map();
  const headerLabels = (header, textOf) => {
    if (!headerColumns.has(header)) headerColumns.set(header, columns(header, textOf));
    return headerColumns.get(header);
  };
  const labelsOver = (cells, header, textOf) => {
    const labels = header ? headerLabels(header, textOf).slice() : [];
    if (labels.length && cells.length > labels.length && !(cells[0] === '' && labels[0]))
      while (labels.length < cells.length) labels.push('');
    return labels;
  };

  // A row drawn in parts (columns pinned in a table or row container of their own beside
  // the rest): the rows at the same position of the row groups drawn beside the row's
  // own, as many rows each and drawn at the same height.
  const partners = new Map();
  const partnerGroups = (group) => {
    if (partners.has(group)) return partners.get(group);
    const own = rowsOf(group).filter(drawn);
    const box = group.getBoundingClientRect();
    const found = [];
    let el = group.parentElement;
    for (let up = 0; up < 3 && el && !found.length; up += 1, el = el.parentElement) {
      const groups = new Set(Array.from(el.querySelectorAll(ROW)).map((r) => r.parentElement));
      for (const g of groups) {
        if (!g || g === group || g.contains(group) || group.contains(g)) continue;
        if (g.tagName === 'THEAD' || g.tagName === 'TFOOT') continue;
        const rows = rowsOf(g).filter(drawn);
        if (rows.length !== own.length || !touching(g.getBoundingClientRect(), box)) continue;
        found.push({ group: g, rows });
      }
    }
    const entry = { own, found };
    partners.set(group, entry);
    return entry;
  };
  // Side by side with no room between them, as a pinned part is drawn against the rest.
  const touching = (a, b) => !besideEachOther(a, b) && Math.min(Math.abs(a.right - b.left), Math.abs(b.right - a.left)) <= 4;
  const sameHeight = (a, b) => Math.abs(a.top - b.top) <= 2 && Math.abs(a.bottom - b.bottom) <= 2;
  const partsOf = (row) => {
    const group = row.parentElement;
    if (!group || sectionOf(row) === 'THEAD' || sectionOf(row) === 'TFOOT') return [row];
    const { own, found } = partnerGroups(group);
    const at = own.indexOf(row);
    if (at < 0) return [row];
    const box = row.getBoundingClientRect();
    const parts = [row];
    for (const p of found) {
      const part = p.rows[at];
      if (sameHeight(part.getBoundingClientRect(), box)) parts.push(part);
    }
    return parts.sort((a, b) => a.getBoundingClientRect().left - b.getBoundingClientRect().left);
  };

  // Parts of one row label each column once; two lists that both have, say, an "Email"
  // column are two lists drawn side by side.
  const labelledOnce = (parts, textOf) => {
    const seen = new Set();
    for (const p of parts) {
      if (!p.header) continue;
      for (const label of headerLabels(p.header, textOf)) {
        const key = String(label || '').trim().toLowerCase();
        if (!key) continue;
        if (seen.has(key)) return false;
        seen.add(key);
      }
    }
    return true;
  };
  return (row, textOf) => {
    const whole = (r) => ({ row: r, cells: columns(r, textOf), header: headerOf(r, textOf) });
    let parts = partsOf(row).map(whole);
    if (parts.length > 1 && (new Set(parts.map((p) => p.header)).size > 1) && !labelledOnce(parts, textOf))
      parts = [whole(row)];
    // The part with the most columns stands for the row; the others are only parts of it.
    let main = parts[0];
    for (const p of parts) if (p.cells.length > main.cells.length) main = p;
    const item = main.row === row && !filterRow(row, textOf) && !allHeaderCells(row) &&
                 sectionOf(row) !== 'THEAD' && sectionOf(row) !== 'TFOOT';
    if (parts.length === 1) return { cells: main.cells, headers: labelsOver(main.cells, main.header, textOf), item };
    if (!item) return { cells: [], headers: [], item };
    const cells = [].concat(...parts.map((p) => p.cells));
    if (parts.some((p) => !p.cells.length)) return { cells: [], headers: [], item };
    // One header row over all parts, or one over each.
    if (parts.every((p) => p.header === parts[0].header))
      return { cells, headers: labelsOver(cells, parts[0].header, textOf), item };
    const labels = parts.map((p) => labelsOver(p.cells, p.header, textOf));
    const covered = parts.every((p, i) => labels[i].length === p.cells.length);
    return { cells, headers: covered ? [].concat(...labels) : [], item };
  };
})()
