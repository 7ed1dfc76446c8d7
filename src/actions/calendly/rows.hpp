#pragma once
// Which row of the Calendly users table is a member's own: the one rule that every
// step acting on a member uses, whether it reads the page through WebDriver or through
// a page snapshot. Also the address check of a run's e-mail parameter, the role and
// name tests on row and dialog texts, and the row menu button scan.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/browser/webdriver.hpp"
#include "common/json.hpp"

namespace vellumgrid::actions::calendly {

using common::json;
using common::browser::Element;
using common::browser::Session;

// ---- addresses ----------------------------------------------------------------------

// How an address is read, in a row, a dialog or a run's parameter alike: a local part of
// letters, digits and the characters ! # $ % & ' * + - / = ? ^ _ ` { | } ~ . right
// before one "@", then a domain of two or more labels joined by single dots, each label
// letters (of any script, with their marks), digits and hyphens. The address ends where
// these characters end: a trailing "'s", "’s", bracket, quote, comma or full stop is not
// part of it, while "bob@example.com.evil.io" is another, longer address. In running
// text a leading quote, backquote, brace or dot is not part of it either, and an "@"
// right before or after it leaves no address there.

// True when `text` is exactly one e-mail address, nothing before or after it.
bool is_email_address(std::string_view text);

// The run's address: `value` with surrounding white space removed. nullopt in `error`
// means it is one address; otherwise `error` holds why not.
struct EmailCheck {
  std::string address;
  std::optional<std::string> error;
};
EmailCheck check_email_param(std::string_view value);

// The distinct whole addresses a text holds, in order. Letter case is kept; two
// spellings of one address count once (the first is kept).
std::vector<std::string> addresses_in(std::string_view text);

// True when the text holds a cut address.
bool holds_cut_address(std::string_view text);

// Whole addresses, letter case ignored, a domain's "xn--" and Unicode forms alike.
bool same_address(std::string_view a, std::string_view b);

// The address as pages show it, to be typed into a search: the domain in Unicode where
// it is written in its "xn--" form (and can be read so), otherwise unchanged.
std::string shown_form(std::string_view address);

// True when `text` holds `words` (stripped, non-empty) as whole words, letter case ignored.
bool holds_words(std::string_view text, std::string_view words);

// ---- rows ---------------------------------------------------------------------------

// What a row shows: its whole text; its cells and the header cells over them as
// columns, where a cell spanning n columns is its text followed by n - 1 nullopt (empty
// when they cannot be placed in columns, common/browser/table_columns.hpp; a row drawn in
// parts gives the cells of all its parts); when the plan names an e-mail cell selector
// and the row holds such a cell, that cell's text; and whether the row is an item of the
// list at all (not a header or filter row, nor a part of a row drawn in parts).
struct RowView {
  std::string text;
  std::vector<std::optional<std::string>> cells;
  std::vector<std::optional<std::string>> headers;
  std::optional<std::string> email_cell;
  bool item = true;
};

// The texts of the row's cells in the columns of the header cell whose stripped text is
// one of `names` (letter case ignored). nullopt when there is no such header, or when the
// row and its header do not cover the same columns.
std::optional<std::vector<std::string>> column_cells(const RowView& row,
                                                     std::initializer_list<std::string_view> names);

// The row's e-mail cell: the plan's selector cell, else the cells below the "Email" (or
// "E-mail") header, else nullopt.
std::optional<std::string> email_cell_of(const RowView& row);

// The member's own row: an item of the list whose e-mail cell holds exactly one address,
// whole, and it is `email`; a row without an e-mail cell counts only when `email` is the
// only address in its text. A row that merely mentions the address elsewhere does not count.
bool row_is_members(const RowView& row, std::string_view email);

// The text under the "Role" header, else the row's whole text, white space collapsed.
std::string role_text_of(const RowView& row);

// True when the row shows `role`: as whole words of the text under the "Role" header
// (letter case ignored); where no "Role" column is known, only as the whole text of one
// cell (else of one line of the row's text), never as a word inside a longer text such
// as a name "IT Admin".
bool row_shows_role(const RowView& row, std::string_view role);

// The non-empty texts of the cells under the "Name" header (a name header may span an
// avatar and the name), white space collapsed; empty when there is no such column or the
// row is no item of the list.
std::vector<std::string> names_of(const RowView& row);

// A row of a snapshot (a map with "name", "cells", "headers" and, false for a row that
// is no item of the list, "item").
RowView row_view_from_snapshot(const json& element);

// A plan's e-mail cell selector that the page cannot use.
struct BadCellSelector : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a row element in one page script, as a person sees it (common/browser/shown_text.hpp,
// a cut address read whole where the page keeps it so, common/browser/whole_text.hpp);
// `email_cell_selector` may be empty. Throws BadCellSelector, or what the WebDriver
// throws (a row gone stale among others).
RowView read_row(Session& driver, const Element& row, const std::string& email_cell_selector);

// An element's text as a person sees it (a dialog's, say). Throws what the WebDriver throws.
std::string read_shown_text(Session& driver, const Element& element);

// What a list of rows shows after a search for `query`:
//   shows_search  rows are listed and every one holds `query` (letter case ignored); a
//                 look-alike such as jimbob@example.com for bob@example.com counts;
//   empty         no row is listed, or only the list's "no results" line;
//   whole         rows are listed, some not holding `query` (a search that matches
//                 loosely, or a list the search has not reached), and the page shows no
//                 sign of more rows than it lists: no pager, no "Next", "Load more" or
//                 "Show more" control, no count of more results than rows listed (worded
//                 as a count of results: "57 results", "Showing 1-20 of 57"; another
//                 "of N" such as "8 of 25 seats used" is none). Such a list is the whole
//                 answer once it stays the same (see Absence);
//   other         a row that does not hold `query` in a list that may hold more rows (a
//                 page of a longer list), or a blank row no taller than the rows (a
//                 placeholder), or a request of the search still unanswered (see
//                 watch_requests), or a list that grows as the page scrolls: absence
//                 proves nothing.
// A list that grows as the page scrolls is one whose last row reaches past the bottom of
// the window, whose scroll area can scroll further down, that draws a blank element
// taller than its rows (the spacer of a list that draws only the rows in view) or a body
// taller than its rows, or that shows a "Loading…" line or a busy mark below its rows.
// Reading such a list scrolls its last row to the top of the view, so the page draws the
// next rows: readings one after the other go through the list to its end, where a list
// that no longer grows is read as above.
// Rows are the shown elements matching `row_selector` that are items of the list
// (common/browser/table_columns.hpp: no header, footer, filter or section rows, no pinned parts).
enum class ListState { shows_search, empty, whole, other };
// A reading of the list: its state and, for a whole list, what it lists (the addresses of
// each row, else its text, one row a line), by which a later reading tells whether the
// list stayed the same.
struct ListReading {
  ListState state = ListState::other;
  std::string listing;
  bool scrolled = false;  // a list that grows as the page scrolls: this reading scrolled it on
};
ListReading read_list(Session& driver, const std::string& row_selector, const std::string& query);

// Starts a search: from now on the page's requests (fetch and XMLHttpRequest) that are
// the search's own are counted until answered; call it before typing a search. They are
// those sent within kSearchDebounceMs after the search was last typed into (a page that
// waits for typing to pause), and, once one was sent, those sent until the first of them
// is answered. Until their answers arrive the list shows what the console has not sent
// yet (a list emptied while its search is fetched), so read_list reads the list as other
// meanwhile. Requests the page sends on its own later (polling a badge, a long poll, a
// stream) are not the search's. A request unanswered for kRequestWaitLimitMs no longer
// counts. Throws what the WebDriver throws.
constexpr int kRequestWaitLimitMs = 10000;
constexpr int kSearchDebounceMs = 1000;
void watch_requests(Session& driver);
ListState list_state(Session& driver, const std::string& row_selector, const std::string& query);

// Since when readings of a list have shown a member absent: the search applied (or the
// list empty) without the member, or the same whole list without the member. A reading
// that lists the member or proves nothing ends the absence, and so does a whole list
// that changed (it was still settling).
class Absence {
public:
  // Takes a reading made at `now` (`listed`: it lists the member); gives since when the
  // absence has shown, nullopt when this reading does not show it.
  std::optional<double> see(const ListReading& reading, bool listed, double now);
  std::optional<double> since() const { return since_; }
  void reset() { since_.reset(); }

private:
  std::optional<double> since_;
  std::string seen_;  // what the absence was first seen as
};

// The rows among `rows` that count as the member's; rows that cannot be read are skipped.
std::vector<Element> member_rows(Session& driver, const std::vector<Element>& rows, std::string_view email,
                                 const std::string& email_cell_selector);

// The member's rows among those the page draws now (matching `row_selector`); only rows
// whose text holds the address's local part are read.
std::vector<Element> member_rows_drawn(Session& driver, const std::string& row_selector, std::string_view email,
                                       const std::string& email_cell_selector);

// True when `row` can still be read and still counts as the member's.
bool still_members_row(Session& driver, const Element& row, std::string_view email,
                       const std::string& email_cell_selector);

// A dialog about to be confirmed names no one, or names this member: when its text holds
// an e-mail address (a cut one too) or one of `listed_names` (whole words, letter case
// ignored), it must also hold `email` as a whole address or one of `member_names` as
// whole words.
bool dialog_names_member(std::string_view dialog_text, std::string_view email,
                         const std::vector<std::string>& member_names, const std::vector<std::string>& listed_names);

// The early-result text for a search that gives more than one row of the member.
std::string ambiguous_rows_text(std::string_view email);

// The early-result text for a search whose list never showed the search applied: no row
// of the member there proves nothing.
std::string search_not_shown_text(std::string_view email);

// ---- row menu button ----------------------------------------------------------------

// Buttons of a user row that the fallback scan gathers, in this order.
inline const std::vector<std::string> MENU_BUTTON_FALLBACK_SELECTORS{
    "button[aria-haspopup='menu']",
    "button[id^='radix-'][aria-haspopup='menu']",
    "button[aria-expanded='false']",
    "button",
};

// A button of the row that looks like its menu (kebab) button, or nullopt.
std::optional<Element> find_menu_button_fallback(const Element& user_row);

}  // namespace vellumgrid::actions::calendly
