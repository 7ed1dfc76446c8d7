// The page script's prelude: the reader, the words and the connection pieces, for the
// app's name in `name` (raw) and the lower-cased form bound in its place.
name = String(name || '').trim().toLowerCase();
const reader =
//#include "common/browser/shown_text.js"
;
//#include "sync/csvpush_words.js"
//#include "sync/csvpush_connection.js"
