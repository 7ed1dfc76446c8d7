#pragma once
// A text read through the shown-text reader, with a value the page cut short ("…bob@…",
// "bob@example.com…") read from where the page keeps it whole: the title, the aria-label
// or the mailto: link of the element that shows the cut text.

#include <string>

namespace vellumgrid::common::browser {

// A JavaScript function expression (whole_text.js), (reader) => (el) => text, where
// `reader` is the object SHOWN_TEXT_JS makes. The result is reader.line(el), except that
// a word holding a cut mark ("…" or "...") is replaced by the whole address that the
// element showing it (or one inside it) gives in its title, aria-label or mailto: link,
// when exactly one such address holds every piece of the word that is shown. A cut word
// without that stays as shown, so the caller can tell it is not whole.
extern const char* const WHOLE_TEXT_JS;

// The start of a page script that reads the page as a person sees it: it defines
// `reader` (SHOWN_TEXT_JS) and `wholeTextOf` (WHOLE_TEXT_JS): reading_prelude.js, which
// a script file takes in with  //#include "common/browser/reading_prelude.js".
std::string reading_prelude();

}  // namespace vellumgrid::common::browser
