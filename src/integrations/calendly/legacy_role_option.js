(() => {
const pickerRef = $PICKER_REF$;
//#include "integrations/calendly/legacy_role_picker.js"
const option = choose({ kind: 'picker', scope: dialog, opener: picker }, '[role="option"], [role="listbox"] button', $ROLE$, 'option');
if (!option.count) return 'not_found';
if (option.count > 1) return 'several_options';
const ref = option.element.getAttribute('data-vg-ref') || '';
if (/^e[0-9]+$/.test(ref)) return 'ref:' + ref;
option.element.click();
return 'selected';
})()
