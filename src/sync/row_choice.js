// The connection's row for the app's name (see csvpush_connection.js): arguments[0] the
// row expression, arguments[1] the name.
const rowXpath = arguments[0];
let name = arguments[1];
//#include "sync/csvpush_prelude.js"
const c = rowChoice(rowXpath);
return { row: c.row, target: c.target, ambiguous: c.ambiguous, others: c.others };
