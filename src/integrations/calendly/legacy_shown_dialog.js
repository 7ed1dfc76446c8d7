// The opening of a page script that chooses the one shown dialog through the reader
// (actions/calendly/controls.hpp): it returns 'no_dialog' or 'several_dialogs' when there
// is not exactly one, and otherwise goes on with `dialog`, `reader` and `choose` in scope.
//#include "common/browser/reading_prelude.js"
const choose =
//#include "actions/calendly/choose_control.js"
(reader);
const dialogs = choose({ kind: 'page' }, '[role="dialog"], [role="alertdialog"], dialog', '', 'any');
if (!dialogs.count) return 'no_dialog';
if (dialogs.count > 1) return 'several_dialogs';
const dialog = dialogs.element;
