(() => {
const pickerRef = '';
//#include "integrations/calendly/legacy_role_picker.js"
if (!picker) return 'no_trigger';
picker.click();
return 'clicked';
})()
