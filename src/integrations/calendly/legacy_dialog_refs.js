(() => {
//#include "integrations/calendly/legacy_shown_dialog.js"
// The snapshot references of the shown elements inside the one dialog that the click on
// the menu item opened: "refs:" and the references, separated by spaces.
const refs = [...dialog.querySelectorAll('[data-vg-ref]')]
  .filter((el) => reader.shown(el))
  .map((el) => el.getAttribute('data-vg-ref'));
return 'refs:' + refs.join(' ');
})()
