// The rows matching the selector arguments[0] that hold arguments[1] in any letter case,
// in their text or in an attribute (a title or a mailto: link holding the whole address of
// a cut one): the only rows that can be a member's whose address's local part that is. A
// cheap first cut before each candidate is read as a row.
const part = String(arguments[1]).toLowerCase();
const holds = (value) => String(value).toLowerCase().includes(part);
const inAttributes = (el) => [...el.attributes].some((a) => holds(a.value));
return [...document.querySelectorAll(arguments[0])].filter(
  (row) => holds(row.textContent) || inAttributes(row) || [...row.querySelectorAll('*')].some(inAttributes));
