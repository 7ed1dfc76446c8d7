// A shown row that is no item of the list (a header, footer or filter row, a section
// heading, the pinned part of a row: table_columns.hpp) is not a listed row. A row
// without an address that says there is nothing to list is the list's "no results"
// line; any other row that does not hold the query shows a list without the search.
//#include "common/browser/reading_prelude.js"
const columnsOf =
//#include "common/browser/table_columns.js"
;
const selector = arguments[0], query = String(arguments[1]).toLowerCase();
const wholeOf = wholeTextOf(reader);
const NOTHING = /^(no|0)\b.*\b(results?|match(es)?|users?|members?|people|records?|entries|found)\b|^nothing\b.*\b(found|match(es)?)\b/i;
// A cut address may be the one searched for: its shown piece lies within the query
// ("…bob@example.com" for jimbob@example.com), holds it, or runs into it across the "@"
// at its cut end ("jimbob@example.c…" for bob@example.com).
const MARK = /^(?:\u2026|\.\.\.)+/;
const MARK_END = /(?:\u2026|\.\.\.)+$/;
const EDGE = /^["'(<\[{]+|["')>\]},;:!?]+$/g;
const cutPart = (word) => {
  const w = word.replace(EDGE, '');
  const startCut = MARK.test(w), endCut = MARK_END.test(w);
  if (!startCut && !endCut) return false;
  const piece = w.replace(MARK, '').replace(MARK_END, '');
  if (!piece.includes('@')) return false;
  if (piece.includes(query) || query.includes(piece)) return true;
  for (let k = 1; k <= Math.min(piece.length, query.length); k += 1) {
    const tail = piece.slice(-k), head = piece.slice(0, k);
    if (endCut && tail.includes('@') && query.startsWith(tail)) return true;
    if (startCut && head.includes('@') && query.endsWith(head)) return true;
  }
  return false;
};
const holds = (text) => {
  const lower = text.toLowerCase();
  return lower.includes(query) || lower.split(' ').some(cutPart);
};
// A list whose search is still being fetched shows nothing yet. Only the search's own
// requests count (watch_requests): a page's polling or streaming is no answer to it.
const watch = window.__vgSearchWatch;
if (watch) {
  const now = performance.now();
  for (const started of watch.pending.values()) if (now - started < arguments[2]) return 'other';
}
// Signs that a list holds more rows than it draws: a pager, a control that shows the next
// page or more rows, a count of more results than are listed.
const PAGER = '[aria-label*="pagination" i], [aria-label*="pager" i], [class*="pagination" i], ' +
  '[class*="pager" i], [id*="pagination" i], [id*="pager" i], [data-testid*="pagination" i], [data-testid*="pager" i]';
const CONTROLS = 'button, a[href], [role="button"], [role="link"], input[type="button"], input[type="submit"]';
const MORE = /^(next|next page|load more|show more|view more|see more|more results|more|[›»>→])\b|^[›»>→]$|^(load|show|view|see) (\d+ )?more\b/i;
const PAGE_OF = /\bpage \d+ of \d+\b/i;
// A count of results is worded as one: "57 results", "Showing 1-20 of 57", "1–20 of 57",
// "20 of 57 members", "Total: 57". Another "of N" ("8 of 25 seats used") counts nothing.
const NUMBER = '(\\d[\\d,.\\u00a0\\u202f]*)';
const NOUNS = '(?:results?|members?|users?|people|persons|records?|entries|items|rows|matches|accounts?)\\b';
const COUNTS = [
  new RegExp(NUMBER + '\\s*' + NOUNS, 'gi'),
  new RegExp('\\bshowing\\b.*?\\bof\\s+' + NUMBER, 'gi'),
  new RegExp('\\d\\s*[-\\u2013\\u2014]\\s*\\d+\\s+of\\s+' + NUMBER, 'gi'),
  new RegExp('\\bof\\s+' + NUMBER + '\\s*(?:' + NOUNS + '|$)', 'gi'),
  /\btotal:?\s*(\d[\d,.\u00a0\u202f]*)/gi,
];
const number = (digits) => parseInt(digits.replace(/[^\d]/g, ''), 10);
const inRows = (el, rows) => rows.some((row) => row.contains(el));
const moreRows = (rows) => {
  for (const pager of reader.all(document, PAGER)) {
    if (reader.shown(pager) && !inRows(pager, rows) && reader.line(pager)) return true;
  }
  for (const control of reader.all(document, CONTROLS)) {
    if (inRows(control, rows) || !reader.shown(control)) continue;
    const label = (reader.line(control) || control.getAttribute('aria-label') || '').trim();
    if (MORE.test(label)) return true;
  }
  // Counts in the page's text outside the rows.
  const rowLines = new Set();
  for (const row of rows) for (const l of reader.text(row).split('\n')) rowLines.add(l);
  for (const l of reader.text(document.body).split('\n')) {
    if (rowLines.has(l)) continue;
    if (PAGE_OF.test(l)) return true;
    for (const pattern of COUNTS) {
      for (const m of l.matchAll(pattern)) if (number(m[1]) > rows.length) return true;
    }
  }
  return false;
};
// Signs that the list grows as the page scrolls, a scroll bringing on its next rows: the
// list reaches past the bottom of the window, a scroll area around the rows can scroll
// further down, a blank element among the rows taller than any row (the spacer of a list
// that draws only the rows in view), a list body taller than the rows it draws, a busy
// mark below the list.
const LOADING = /^(loading|fetching)\b/i;
const grows = (rows) => {
  const lastBox = rows[rows.length - 1].getBoundingClientRect();
  if (lastBox.bottom > window.innerHeight + 1) return true;
  let tallest = 0;
  for (const row of rows) tallest = Math.max(tallest, row.getBoundingClientRect().height);
  for (const row of rows) {
    for (let up = row.parentElement; up && up !== document.body && up !== document.documentElement;
         up = up.parentElement) {
      const overflow = getComputedStyle(up).overflowY;
      if (/(auto|scroll|overlay)/.test(overflow) && up.scrollTop + up.clientHeight < up.scrollHeight - 1) return true;
    }
    const body = row.parentElement;
    if (body) {
      let drawnHeight = 0;
      for (const child of body.children) {
        const h = child.getBoundingClientRect().height;
        drawnHeight += h;
        if (h > tallest + 1 && !rows.includes(child) && !reader.text(child).trim()) return true;
      }
      if (body.getBoundingClientRect().height > drawnHeight + tallest + 1) return true;
    }
  }
  for (const busy of reader.all(document, '[aria-busy="true"], [role="progressbar"]')) {
    if (reader.shown(busy) && !inRows(busy, rows) && busy.getBoundingClientRect().top >= lastBox.top) return true;
  }
  // A loading line after the list.
  for (let up = rows[rows.length - 1].parentElement; up && up !== document.body; up = up.parentElement) {
    for (let next = up.nextElementSibling; next; next = next.nextElementSibling) {
      if (reader.shown(next) && LOADING.test(reader.line(next) || '')) return true;
    }
  }
  return false;
};
let holding = 0, loose = false, loading = false;
const listed = [], texts = [], blanks = [];
for (const row of document.querySelectorAll(selector)) {
  if (!reader.shown(row)) continue;
  // A header, footer, filter or section row, or the pinned part of a row drawn in parts.
  if (!columnsOf(row, reader.line).item) continue;
  const text = wholeOf(row);
  if (text && !holds(text) && !text.includes('@') && NOTHING.test(text)) continue;
  // A blank row is a placeholder (the list is still coming) or a spacer, see below.
  if (!text) {
    blanks.push(row);
    continue;
  }
  // A row that says more rows are coming.
  if (!text.includes('@') && LOADING.test(text)) {
    loading = true;
    continue;
  }
  if (holds(text)) holding += 1;
  else loose = true;
  listed.push(row);
  // The row by the addresses it lists: a button or badge drawn a moment later is the
  // same answer.
  const addresses = text.match(/[^\s@]+@[^\s@]+/g);
  texts.push(addresses ? addresses.join(' ') : text);
}
// A blank row no taller than the rows listed is a placeholder (the list is still coming);
// a taller one stands in for rows not drawn.
let tallest = 0;
for (const row of listed) tallest = Math.max(tallest, row.getBoundingClientRect().height);
const placeholder = blanks.some((blank) => blank.getBoundingClientRect().height <= tallest + 1);
if (!listed.length) return loading || blanks.length ? 'other' : 'empty';
if (loose && moreRows(listed)) return 'other';
// A list that grows as the page scrolls shows more once its last row is scrolled up:
// this reading brings the next rows on and proves nothing.
if (loading || grows(listed)) {
  listed[listed.length - 1].scrollIntoView({ block: 'start' });
  return 'grows';
}
if (placeholder) return 'other';
if (!loose) return 'shows_search';
return { state: 'whole', listing: texts.join('\n') };
