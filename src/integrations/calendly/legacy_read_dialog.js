(() => {
//#include "integrations/calendly/legacy_shown_dialog.js"
return 'dialog:' + reader.text(dialog);
})()
