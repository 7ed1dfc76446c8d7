// The opening of a page script that chooses, through the reader, the one dialog that the
// click on the menu item opened: shown now and not at the mark $ITEM_MARK$ taken right
// before that click (actions/calendly/controls.hpp Place::opened), so a panel shown all
// along (a consent banner) is not it. It returns 'no_dialog' or 'several_dialogs' when
// there is not exactly one, and otherwise goes on with `dialog`, `reader` and `choose` in
// scope.
//#include "common/browser/reading_prelude.js"
const choose =
//#include "actions/calendly/choose_control.js"
(reader);
const dialogs = choose({ kind: 'opened', mark: $ITEM_MARK$ }, '[role="dialog"], [role="alertdialog"], dialog', '',
                       'any');
if (!dialogs.count) return 'no_dialog';
if (dialogs.count > 1) return 'several_dialogs';
const dialog = dialogs.element;
