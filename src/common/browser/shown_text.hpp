#pragma once
// The one reader of what a page shows: every script that judges a page by its text
// (rows, cells, dialogs, snapshots, the upload's status) reads it through this, so a
// badge, a hidden element or a form control reads the same everywhere.

namespace vellumgrid::common::browser {

// A JavaScript expression whose value is an object of functions (shown_text.js); a
// script file takes it in as
//   const reader =
//   //#include "common/browser/shown_text.js"
//   ;
// (or through reading_prelude.js, see whole_text.hpp).
//
//   reader.shown(el)      true when the element is drawn where a person can see it: it
//                         has a box, is not display:none, visibility:hidden, opacity 0,
//                         inside a closed <details> or a [hidden] element, and is not
//                         clipped to a pixel (the "screen reader only" pattern).
//   reader.text(el)       the element's text as a person reads it:
//                         - only shown elements and visible text nodes count;
//                         - separate boxes are separate words: an element laid out as a
//                           box of its own (block, inline-block, flex, a table cell, or an
//                           inline element with padding, margin or a border at its sides)
//                           is set apart from its neighbours by a space (a new line for
//                           block-level boxes), while a plain inline element inside a
//                           word (<mark>, <b>) is not;
//                         - a form control reads as its shown value: a <select> as its
//                           selected option, a text input or textarea as its value (never
//                           its placeholder), a button input as its caption; a checkbox,
//                           radio or switch gives no text (see value);
//                         - a text that the page cuts with an ellipsis (text-overflow) ends
//                           in "…", as it is drawn;
//                         - text that the style sheet draws before or after an element
//                           (::before, ::after content: strings and attr() values) is read
//                           where it is drawn, so a cut mark drawn there ("…") marks the
//                           text as cut; icon-font glyphs (private-use characters) are not;
//                         - open shadow roots are read where they are drawn, slots with
//                           what is assigned to them.
//                         Lines are separated by "\n", white space inside a line collapsed
//                         to single spaces, the whole trimmed.
//   reader.line(el)       reader.text(el) on one line (every run of white space one space).
//   reader.value(el)      a control's shown value: the selected option's text of a
//                         <select>, "checked" or "unchecked" for a checkbox, radio or
//                         [role=switch|checkbox|radio] (aria-checked), the value of other
//                         inputs; otherwise reader.line(el).
//   reader.all(root, sel) the elements matching a CSS selector under `root`, open shadow
//                         roots included, in document order.
extern const char* const SHOWN_TEXT_JS;

}  // namespace vellumgrid::common::browser
