// The one shown dialog and its picker, chosen through the reader
// (actions/calendly/controls.hpp): the shown element of the dialog whose snapshot
// reference is `pickerRef` (the one the run clicked), else the dialog's first shown one.
//#include "integrations/calendly/legacy_shown_dialog.js"
const clicked = pickerRef ? [...dialog.querySelectorAll('[data-vg-ref]')]
  .find((el) => el.getAttribute('data-vg-ref') === pickerRef && reader.shown(el)) : null;
const picker = clicked ||
  choose({ kind: 'inside', scope: dialog }, '[role="combobox"], select', '', 'any').first;
