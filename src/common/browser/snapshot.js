//#include "common/browser/reading_prelude.js"
// Lists the visible interactive elements and table rows in document order, giving each
// element without a reference the next one from arguments[0]. The attribute keeps the
// reference with its element across snapshots; a reference seen twice (a cloned node)
// is replaced, so one snapshot never lists a reference twice.
let next = arguments[0];
const SELECTOR = [
  'a[href]', 'button', 'input:not([type="hidden"])', 'select', 'textarea', 'summary',
  '[role="button"]', '[role="link"]', '[role="menuitem"]', '[role="menuitemcheckbox"]',
  '[role="menuitemradio"]', '[role="option"]', '[role="combobox"]', '[role="tab"]',
  '[role="checkbox"]', '[role="radio"]', '[role="switch"]', '[role="textbox"]',
  '[role="searchbox"]', '[tabindex]:not([tabindex="-1"])', '[contenteditable="true"]',
  '[contenteditable=""]', 'tr', '[role="row"]'].join(', ');
const collapse = (s) => String(s || '').replace(/\s+/g, ' ').trim();
// Shown as the one reader of shown text decides (shown_text.hpp).
const visible = (el) => reader.shown(el);
// The innermost open layer an element lies in: a menu, a listbox or a dialog.
const LAYERS = '[role="menu"], [role="listbox"], [data-radix-popper-content-wrapper], ' +
               '[role="dialog"], [role="alertdialog"], dialog';
const layerOf = (el) => {
  const layer = el.parentElement && el.parentElement.closest(LAYERS);
  if (!layer) return null;
  const role = (layer.getAttribute('role') || '').toLowerCase();
  if (role === 'listbox') return 'listbox';
  if (role === 'dialog' || role === 'alertdialog' || layer.localName === 'dialog') return 'dialog';
  return 'menu';
};
const IMPLICIT = { A: 'link', BUTTON: 'button', SELECT: 'combobox', TEXTAREA: 'textbox',
                   SUMMARY: 'button', TR: 'row' };
const INPUT_ROLES = { button: 'button', submit: 'button', reset: 'button', image: 'button',
                      checkbox: 'checkbox', radio: 'radio', search: 'searchbox', range: 'slider' };
const roleOf = (el) => {
  const explicit = collapse(el.getAttribute('role')).split(' ')[0];
  if (explicit) return explicit.toLowerCase();
  if (el.tagName === 'INPUT') return INPUT_ROLES[(el.getAttribute('type') || '').toLowerCase()] || 'textbox';
  return IMPLICIT[el.tagName] || 'generic';
};
const nameOf = (el) => {
  let text = '';
  if (el.tagName === 'INPUT') {
    const type = (el.getAttribute('type') || '').toLowerCase();
    if (type === 'button' || type === 'submit' || type === 'reset') text = el.value;
  } else if (el.tagName === 'SELECT') {
    const option = el.selectedOptions && el.selectedOptions[0];
    text = option ? option.textContent : '';
  } else if (el.tagName !== 'TEXTAREA') {
    text = reader.line(el);
  }
  text = collapse(text);
  if (text) return text;
  for (const attr of ['aria-label', 'placeholder', 'title', 'alt']) {
    const value = collapse(el.getAttribute(attr));
    if (value) return value;
  }
  return '';
};
const wholeOf = wholeTextOf(reader);
const columnsOf =
//#include "common/browser/table_columns.js"
;
// What the member's menu button opened, where one was clicked on this page: the mark
// arguments[1] taken right before that click, with the row and the button (opened.hpp).
const opened =
//#include "common/browser/opened.js"
(reader);
const menuMark = opened.markOf(arguments[1]);
const inMenu = menuMark ? opened.menuTest(Object.assign({}, menuMark, { mark: arguments[1] })) : () => false;
const seen = new Set();
const elements = [];
for (const el of document.querySelectorAll(SELECTOR)) {
  if (!visible(el)) continue;
  let ref = el.getAttribute('data-vg-ref');
  if (!ref || !/^e[0-9]+$/.test(ref) || seen.has(ref)) {
    ref = 'e' + next;
    next += 1;
    el.setAttribute('data-vg-ref', ref);
  }
  seen.add(ref);
  const entry = { ref: ref, role: roleOf(el), name: nameOf(el) };
  if (el.parentElement && el.parentElement.closest('tr, [role="row"]')) entry.in_row = true;
  const layer = layerOf(el);
  if (layer) entry.layer = layer;
  if (inMenu(el)) entry.menu = true;
  if (entry.role === 'row') {
    // A row read as a person sees it, a cut address whole where the page keeps it so.
    entry.name = wholeOf(el);
    const columns = columnsOf(el, wholeOf);
    entry.cells = columns.cells;
    entry.headers = columns.headers;
    if (!columns.item) entry.item = false;
  }
  elements.push(entry);
}
return { url: location.href, title: document.title, elements: elements, next: next };
