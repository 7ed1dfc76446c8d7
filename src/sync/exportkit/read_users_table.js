// One script call reads the whole table: a WebDriver round trip per cell would cost
// seconds on a large workspace.
const clean = (el) => (el.innerText || el.textContent || '').replace(/\s+/g, ' ').trim();
for (const table of document.querySelectorAll('table')) {
  const head = (table.tHead && table.tHead.rows.length) ? table.tHead.rows[0] : table.rows[0];
  if (!head) continue;
  const header = Array.from(head.cells).map(clean);
  if (!header.some((h) => /e-?mail/i.test(h))) continue;
  const rows = [];
  for (const row of table.rows) {
    if (row === head || (table.tHead && table.tHead.contains(row))) continue;
    const cells = Array.from(row.cells).map(clean);
    if (cells.some((c) => c !== '')) rows.push(cells);
  }
  return {header: header, rows: rows};
}
return null;
