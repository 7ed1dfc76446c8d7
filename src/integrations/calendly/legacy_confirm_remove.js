(() => {
//#include "integrations/calendly/legacy_shown_dialog.js"
if (reader.text(dialog) !== $DIALOG_TEXT$) return 'dialog_changed';
const button = choose({ kind: 'inside', scope: dialog }, 'button, [role="button"]', 'Remove', 'item');
if (!button.count) return 'button_not_found';
if (button.count > 1) return 'several_buttons';
button.element.click();
return 'clicked';
})()
