/*
 * Decides whether a table row or a dialog concerns one member by reading e-mail addresses out of
 * displayed text. Texts are decoded into UTF-8 units, address_spans finds the address ranges in
 * them, and the parameter check, the row test and the dialog test build on those ranges and
 * compare through address_key. A row reaches row_is_members as a RowView, filled from a page
 * script or a snapshot. For a search, watch_requests comes first, then the typing, then repeated
 * read_list calls, whose results an Absence object turns into the time since which the member has
 * been missing.
 */
#include "actions/calendly/rows.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <idn2.h>

#include "actions/calendly/js.hpp"
#include "common/text.hpp"

namespace vellumgrid::actions::calendly {

using common::browser::By;

namespace {

// Non-ASCII code points that separate words rather than spell them: Latin-1 punctuation
// and spaces, general punctuation, CJK punctuation, full-width ASCII punctuation, BOM.
bool is_non_ascii_separator(char32_t cp) {
  // 0xD7 and 0xF7 (the times and division signs) are named singly because they sit among the
  // Latin-1 letters. The gap between 0xFF0F and 0xFF1A holds the full-width digits, which belong
  // to words.
  return (cp >= 0x80 && cp <= 0xBF) || cp == 0xD7 || cp == 0xF7 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x303F) || cp == 0xFEFF ||
         (cp >= 0xFF01 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20);
}

// Any non-ASCII code point that is no separator counts as part of a word, so "Jos" is not found as
// a word in "José". An ASCII hyphen is not a word character, so "Ann" is found in "Ann-Marie".
bool is_word_char(char32_t cp) {
  if (cp >= 0x80) return !is_non_ascii_separator(cp);
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
}

bool has_control_characters(std::string_view text) {
  const auto units = common::decode_utf8(text);
  return std::any_of(units.begin(), units.end(), [](const common::Utf8Unit& u) {
    return u.cp < 0x20 || u.cp == 0x7F || (u.cp >= 0x80 && u.cp <= 0x9F);
  });
}

// The invisible format characters of a text, each once, as "U+200B".
std::vector<std::string> format_characters(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& u : common::decode_utf8(text)) {
    if (!u.valid || !common::is_format_char(u.cp)) continue;
    // The longest name, "U+10FFFF", takes 9 bytes with its terminator, so 16 are enough.
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(u.cp));
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  }
  return out;
}

using Units = std::vector<common::Utf8Unit>;

bool is_label_char(const common::Utf8Unit& u) {
  return u.valid && (common::is_letter_or_mark(u.cp) || common::is_decimal_digit(u.cp) || u.cp == '-');
}

bool is_local_char(const common::Utf8Unit& u) {
  if (!u.valid) return false;
  // Code point 0 must be ruled out first: strchr also finds the terminating zero of its string and
  // would accept it.
  if (u.cp < 0x80) return u.cp != 0 && (std::isalnum(static_cast<int>(u.cp)) ||
                                        std::strchr("!#$%&'*+-/=?^_`{|}~.", static_cast<int>(u.cp)) != nullptr);
  return common::is_letter_or_mark(u.cp) || common::is_decimal_digit(u.cp);
}

// What opens a quotation or an ellipsis in front of an address in running text.
bool is_leading_mark(const common::Utf8Unit& u) {
  return u.cp == '\'' || u.cp == '`' || u.cp == '{' || u.cp == '.';
}

bool is_at(const Units& units, std::size_t i) { return i < units.size() && units[i].valid && units[i].cp == '@'; }

bool is_char(const Units& units, std::size_t i, char32_t cp) {
  return i < units.size() && units[i].valid && units[i].cp == cp;
}

// A cut mark ("…" or "...") ends right before `i` (`before`) or starts at `i`.
bool cut_mark_before(const Units& units, std::size_t i) {
  if (i >= 1 && is_char(units, i - 1, 0x2026)) return true;
  return i >= 3 && is_char(units, i - 1, '.') && is_char(units, i - 2, '.') && is_char(units, i - 3, '.');
}
bool cut_mark_at(const Units& units, std::size_t i) {
  if (is_char(units, i, 0x2026)) return true;
  return is_char(units, i, '.') && is_char(units, i + 1, '.') && is_char(units, i + 2, '.');
}

// An address of a text as the [begin, end) range of its characters.
struct Span {
  std::size_t begin, end;
  bool cut;  // a cut mark stands right before or after it
};

// The addresses of a text, in order.
std::vector<Span> address_spans(const Units& units) {
  std::vector<Span> spans;
  const std::size_t n = units.size();
  for (std::size_t at = 0; at < n; ++at) {
    if (!is_at(units, at)) continue;
    // Each "@" is tried on its own: first backwards over the local part, then forwards over the
    // domain labels.
    std::size_t begin = at;
    while (begin > 0 && is_local_char(units[begin - 1])) --begin;
    if (begin > 0 && is_at(units, begin - 1)) continue;
    while (begin < at && is_leading_mark(units[begin])) ++begin;
    if (begin == at) continue;
    std::size_t end = at + 1, labels = 0;
    for (;;) {
      const std::size_t label = end;
      while (end < n && is_label_char(units[end])) ++end;
      if (end == label) break;
      ++labels;
      if (end + 1 < n && units[end].valid && units[end].cp == '.' && is_label_char(units[end + 1])) {
        ++end;
        continue;
      }
      break;
    }
    if (labels < 2 || is_at(units, end)) continue;
    spans.push_back({begin, end, cut_mark_before(units, begin) || cut_mark_at(units, end)});
  }
  return spans;
}

std::string span_text(std::string_view text, const Units& units, const Span& span) {
  // Units count characters, while `pos` and `len` are in bytes, so the range has to be mapped back
  // before slicing. A span holds at least its "@", so `end - 1` is a valid index.
  const auto& first = units[span.begin];
  const auto& last = units[span.end - 1];
  return std::string(text.substr(first.pos, last.pos + last.len - first.pos));
}

// "mailto:" or another URI scheme in front of what is otherwise one address.
std::optional<std::string> scheme_before_address(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest.remove_prefix(2);
  if (!is_email_address(rest)) return std::nullopt;
  return std::string(text.substr(0, colon + 1));
}

// The domain in Unicode where a label is in its "xn--" form; unchanged when it holds none
// or cannot be read so.
std::string unicode_domain(std::string_view domain) {
  // The prefix search below is case-sensitive, so "XN--" is found only in the lowered copy. A
  // domain that gets converted therefore comes back in lower case, while the other paths return
  // the original spelling.
  const std::string lowered = common::unicode_lower(domain);
  if (lowered.find("xn--") == std::string::npos) return std::string(domain);
  char* out = nullptr;
  // The library allocates `out`, so each path from here on has to release it with idn2_free.
  if (idn2_to_unicode_8z8z(lowered.c_str(), &out, 0) != IDN2_OK || !out) {
    idn2_free(out);
    return std::string(domain);
  }
  std::string unicode(out);
  idn2_free(out);
  return unicode;
}

// What makes two addresses the same: letter case ignored, the domain in Unicode.
std::string address_key(std::string_view address) { return common::unicode_lower(shown_form(address)); }

std::string header_key(std::string_view header) { return common::unicode_lower(common::py_strip(header)); }

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& t : texts) {
    // No separator is written while the result is still empty, so {"", "a"} joined with a space
    // gives "a", not " a".
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

}  // namespace

// ---- addresses ----------------------------------------------------------------------

bool is_email_address(std::string_view text) {
  const auto units = common::decode_utf8(text);
  const auto spans = address_spans(units);
  // The single range must cover each character. Surrounding text, a cut mark or white space fails
  // this, and so does an empty text, which has no range.
  return spans.size() == 1 && spans.front().begin == 0 && spans.front().end == units.size();
}

EmailCheck check_email_param(std::string_view value) {
  // The stripped value stays in `address` even when `error` is set, so callers must look at
  // `error` first.
  EmailCheck check{common::py_strip(value), std::nullopt};
  if (is_email_address(check.address)) return check;
  const std::string refused = "Parameter 'email' is not one e-mail address";
  const auto invisible = format_characters(check.address);
  // The branches go from the least visible cause to the most general. Control characters come
  // first and, like invisible ones, are reported without echoing the value; the later messages do
  // echo it.
  if (has_control_characters(check.address)) {
    check.error = refused + " (it holds control characters)";
  } else if (!invisible.empty()) {
    // Echoed, the value would look like a good address: name the characters instead.
    check.error = refused + " (it holds the invisible character" + (invisible.size() > 1 ? "s " : " ") +
                  joined(invisible, ", ") + ")";
  } else if (check.address.find_first_of("<>") != std::string::npos) {
    check.error = refused + " (it holds angle brackets): " + check.address;
  } else if (const auto scheme = scheme_before_address(check.address)) {
    check.error = refused + " (it starts with the scheme '" + *scheme + "'): " + check.address;
  } else {
    check.error = refused + ": " + check.address;
  }
  return check;
}

bool same_address(std::string_view a, std::string_view b) { return address_key(a) == address_key(b); }

std::string shown_form(std::string_view address) {
  // The last "@" divides the address, and the local part is copied unchanged. Without an "@" there
  // is no domain to convert and the text is returned as it is.
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, at + 1)) + unicode_domain(address.substr(at + 1));
}

std::vector<std::string> addresses_in(std::string_view text) {
  std::vector<std::string> found;
  const auto units = common::decode_utf8(text);
  for (const auto& span : address_spans(units)) {
    // A cut address may be only a piece of a longer one, so it is left out here; callers that need
    // to know about it ask holds_cut_address.
    if (span.cut) continue;
    std::string address = span_text(text, units, span);
    if (std::none_of(found.begin(), found.end(), [&](const std::string& f) { return same_address(f, address); }))
      found.push_back(std::move(address));
  }
  return found;
}

bool holds_cut_address(std::string_view text) {
  const auto spans = address_spans(common::decode_utf8(text));
  return std::any_of(spans.begin(), spans.end(), [](const Span& s) { return s.cut; });
}

bool holds_words(std::string_view text, std::string_view words) {
  const std::string needle = common::unicode_lower(common::collapse_space(words));
  // An empty needle would be found at position 0 of any text, so it is refused before the search.
  if (needle.empty()) return false;
  const std::string hay = common::unicode_lower(common::collapse_space(text));
  // The units are made from the lowered, collapsed copy, because the byte offsets found below
  // refer to that copy and not to `text`.
  const auto units = common::decode_utf8(hay);
  // The first character that starts at or after byte `at`.
  const auto from = [&units](std::size_t at) {
    return std::lower_bound(units.begin(), units.end(), at,
                            [](const common::Utf8Unit& u, std::size_t b) { return u.pos < b; });
  };
  // A hit inside a longer word only moves the search on by one byte. For "Bob" in "Bobby, Bob" the
  // hit at 0 is followed by "b" and skipped; the hit at 7 has a space before it and the end after
  // it, so it counts.
  for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) {
    const auto before = from(pos);
    if (before != units.begin() && is_word_char(std::prev(before)->cp)) continue;
    const auto after = from(pos + needle.size());
    if (after != units.end() && is_word_char(after->cp)) continue;
    return true;
  }
  return false;
}

// ---- rows ---------------------------------------------------------------------------

std::optional<std::vector<std::string>> column_cells(const RowView& row,
                                                     std::initializer_list<std::string_view> names) {
  const auto& headers = row.headers;
  const auto& cells = row.cells;
  // Column by column only where both lists place their cells from the first column on
  // and cover the same columns; anything else would pair a cell with another header.
  if (headers.empty() || cells.size() != headers.size() || !headers.front() || !cells.front()) return std::nullopt;
  for (std::size_t col = 0; col < headers.size(); ++col) {
    if (!headers[col]) continue;
    const std::string key = header_key(*headers[col]);
    if (std::none_of(names.begin(), names.end(), [&](std::string_view n) { return key == common::unicode_lower(n); }))
      continue;
    std::size_t end = col + 1;
    while (end < headers.size() && !headers[end]) ++end;
    // With headers {"Name", "Email"} and cells {"x", null}, "Email" starts at column 1 and this
    // steps back to "x" in column 0. The walk cannot pass the first column, since cells.front()
    // was checked to hold a text.
    std::size_t first = col;
    while (!cells[first]) --first;  // the cell reaching into the header's first column
    std::vector<std::string> texts;
    for (std::size_t c = first; c < end; ++c)
      if (cells[c]) texts.push_back(*cells[c]);
    // The list holds at least one text here, because cells[first] is set. Only the first matching
    // header is used.
    return texts;
  }
  return std::nullopt;
}

std::optional<std::string> email_cell_of(const RowView& row) {
  // A selector cell wins even when its text is empty. row_is_members then finds no address in it
  // and does not fall back to the row's whole text.
  if (row.email_cell) return row.email_cell;
  if (auto cells = column_cells(row, {"Email", "E-mail"})) return joined(*cells, " ");
  return std::nullopt;
}

bool row_is_members(const RowView& row, std::string_view email) {
  if (!row.item) return false;
  const auto cell = email_cell_of(row);
  const std::string& text = cell ? *cell : row.text;
  // A cut address is some address, maybe another member's: the row then names two.
  const auto addresses = addresses_in(text);
  return addresses.size() == 1 && !holds_cut_address(text) && same_address(addresses.front(), email);
}

std::string role_text_of(const RowView& row) {
  const auto cells = column_cells(row, {"Role"});
  return common::collapse_space(cells ? joined(*cells, " ") : row.text);
}

bool row_shows_role(const RowView& row, std::string_view role) {
  // Once a "Role" column is found its answer is final, and the looser fallbacks below are not
  // tried.
  if (const auto cells = column_cells(row, {"Role"})) return holds_words(joined(*cells, " "), role);
  const std::string wanted = common::unicode_lower(common::collapse_space(role));
  // An empty role matches nothing; without this a blank cell or line would equal it.
  if (wanted.empty()) return false;
  const auto is_role = [&](std::string_view text) { return common::unicode_lower(common::collapse_space(text)) == wanted; };
  // When the row has cells, they alone decide; the lines of the text are read only for a row
  // without them.
  if (!row.cells.empty())
    return std::any_of(row.cells.begin(), row.cells.end(), [&](const auto& c) { return c && is_role(*c); });
  std::string_view rest = row.text;
  for (;;) {
    const auto nl = rest.find('\n');
    // When no newline is left, substr with npos takes the whole remainder, so the last line is
    // tested before the loop ends. "Ann Lee\nAdmin" shows "Admin" on its second pass.
    if (is_role(rest.substr(0, nl))) return true;
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
}

std::vector<std::string> names_of(const RowView& row) {
  std::vector<std::string> names;
  if (!row.item) return names;
  if (const auto cells = column_cells(row, {"Name"}))
    for (const auto& cell : *cells)
      if (auto name = common::collapse_space(cell); !name.empty()) names.push_back(std::move(name));
  return names;
}

RowView row_view_from_snapshot(const json& element) {
  RowView view;
  if (!element.is_object()) return view;
  // Columns: a text starts a cell, null continues the cell before it.
  const auto columns = [&](const char* key) {
    std::vector<std::optional<std::string>> out;
    const auto it = element.find(key);
    if (it == element.end() || !it->is_array()) return out;
    for (const auto& v : *it) {
      // A value that is neither null nor text still takes up its column as an empty cell, so the
      // cells after it keep their positions.
      if (v.is_null()) out.emplace_back(std::nullopt);
      else out.emplace_back(v.is_string() ? v.get<std::string>() : std::string());
    }
    // A leading null would continue a cell that does not exist. The whole list is dropped, which
    // makes column_cells give nullopt and sends callers to their fallbacks.
    if (!out.empty() && !out.front()) out.clear();
    return out;
  };
  const json name = element.value("name", json());
  if (name.is_string()) view.text = name.get<std::string>();
  view.cells = columns("cells");
  view.headers = columns("headers");
  // Only a literal false marks a row as no item; a missing key counts as an item.
  view.item = element.value("item", json(true)) != json(false);
  return view;
}

void watch_requests(Session& driver) {
  driver.execute_script(js::watch_requests, json::array({kSearchDebounceMs}));
}

RowView read_row(Session& driver, const Element& row, const std::string& email_cell_selector) {
  const json args = json::array({row.to_json(), email_cell_selector.empty() ? json() : json(email_cell_selector)});
  const json r = driver.execute_script(js::read_row, args);
  // still_members_row turns this error into "not the member's row", while direct callers of
  // read_row receive it.
  if (!r.is_object()) throw std::runtime_error("The page gave no row");
  if (r.contains("bad_selector"))
    throw BadCellSelector("Plan key 'email_cell_selector' is not a usable selector: " +
                          r.value("bad_selector", std::string()));
  // The script's reply goes through the snapshot reader, so both sources follow the same column
  // rules. The e-mail cell is set afterwards because that reader does not fill it.
  RowView view = row_view_from_snapshot(json{{"name", r.value("text", json(""))},
                                             {"cells", r.value("cells", json::array())},
                                             {"headers", r.value("headers", json::array())},
                                             {"item", r.value("item", json(true))}});
  const json cell = r.value("email_cell", json());
  if (cell.is_string()) view.email_cell = cell.get<std::string>();
  return view;
}

std::string read_shown_text(Session& driver, const Element& element) {
  const json r = driver.execute_script(js::shown_text_of, json::array({element.to_json()}));
  return r.is_string() ? r.get<std::string>() : std::string();
}

ListReading read_list(Session& driver, const std::string& row_selector, const std::string& query) {
  const json r = driver.execute_script(js::list_state, json::array({row_selector, query, kRequestWaitLimitMs}));
  // The script answers with a bare word, or with an object for a whole list, which also carries
  // its listing. A reply that fits none of these becomes `other`, the state that proves nothing.
  if (r == "shows_search") return {ListState::shows_search, {}};
  if (r == "empty") return {ListState::empty, {}};
  if (r == "grows") return {ListState::other, {}, true};
  if (r.is_object() && r.value("state", json()) == "whole")
    return {ListState::whole, r.value("listing", std::string())};
  return {};
}

// This makes a full reading, with its effects on the page, and drops the listing and the
// `scrolled` flag. Code that feeds an Absence needs read_list instead.
ListState list_state(Session& driver, const std::string& row_selector, const std::string& query) {
  return read_list(driver, row_selector, query).state;
}

std::optional<double> Absence::see(const ListReading& reading, bool listed, double now) {
  if (listed || reading.state == ListState::other) {
    since_.reset();
    return since_;
  }
  // The search shown and the empty list are one absence; a whole list only while it stays
  // the same.
  std::string seen = reading.state == ListState::whole ? "whole\n" + reading.listing : "search";
  // Readings at 10 (search shown), 12 (empty), 15 (whole "a"), 17 (whole "a") and 18 (whole "b")
  // give 10, 10, 15, 15 and 18. The "whole" prefix keeps a listing from equalling the word
  // "search". A reset leaves `seen_` as it was, which does no harm because an unset `since_` is
  // tested first and both are then written.
  if (!since_ || seen != seen_) {
    since_ = now;
    seen_ = std::move(seen);
  }
  return since_;
}

std::vector<Element> member_rows(Session& driver, const std::vector<Element>& rows, std::string_view email,
                                 const std::string& email_cell_selector) {
  std::vector<Element> out;
  for (const Element& row : rows)
    if (still_members_row(driver, row, email, email_cell_selector)) out.push_back(row);
  return out;
}

std::vector<Element> member_rows_drawn(Session& driver, const std::string& row_selector, std::string_view email,
                                       const std::string& email_cell_selector) {
  // The local part is the same whether the page shows the domain in Unicode or in its "xn--" form,
  // so this filter does not drop a row over that difference. It only narrows the rows; member_rows
  // makes the decision.
  const std::string local(email.substr(0, email.rfind('@')));
  const json found = driver.execute_script(js::rows_naming, json::array({row_selector, local}));
  std::vector<Element> rows;
  if (found.is_array())
    for (const json& e : found)
      if (driver.is_element(e)) rows.push_back(driver.as_element(e));
  return member_rows(driver, rows, email, email_cell_selector);
}

bool still_members_row(Session& driver, const Element& row, std::string_view email,
                       const std::string& email_cell_selector) {
  // BadCellSelector is itself a std::exception, so its handler must stay first. Otherwise an
  // unusable selector would make each row look like someone else's and the member seem absent.
  try {
    return row_is_members(read_row(driver, row, email_cell_selector), email);
  } catch (const BadCellSelector&) {
    throw;  // a plan fault, not a row that changed
  } catch (const std::exception&) {
    return false;  // stale after a re-render, or unreadable
  }
}

bool dialog_names_member(std::string_view dialog_text, std::string_view email,
                         const std::vector<std::string>& member_names, const std::vector<std::string>& listed_names) {
  const auto addresses = addresses_in(dialog_text);
  // A cut address counts as naming someone but can never match `email`, so a dialog holding only
  // that passes through a member name or not at all.
  const bool names_someone =
      !addresses.empty() || holds_cut_address(dialog_text) ||
      std::any_of(listed_names.begin(), listed_names.end(), [&](const std::string& n) { return holds_words(dialog_text, n); });
  // With listed names "Ann Lee" and "Bob Ray" and the member "Bob Ray", "Remove user?" returns
  // true here, while "Remove Ann Lee?" goes on and ends as false.
  if (!names_someone) return true;
  // One address equal to the member's is enough, even when the dialog names others too.
  if (std::any_of(addresses.begin(), addresses.end(), [&](const std::string& a) { return same_address(a, email); }))
    return true;
  return std::any_of(member_names.begin(), member_names.end(),
                     [&](const std::string& n) { return holds_words(dialog_text, n); });
}

std::string ambiguous_rows_text(std::string_view email) {
  return "User with email " + std::string(email) + " matches more than one row";
}

std::string search_not_shown_text(std::string_view email) {
  return "The users list did not show the search for " + std::string(email);
}

// ---- row menu button ----------------------------------------------------------------

std::optional<Element> find_menu_button_fallback(const Element& user_row) {
  // Candidates keep the order of the selectors, so a button that declares a menu is tried before
  // plain buttons. The last selector gathers the earlier ones' buttons again, which only repeats
  // their test.
  std::vector<Element> candidates;
  for (const auto& selector : MENU_BUTTON_FALLBACK_SELECTORS) {
    // A selector that fails is skipped, and so is a button that fails in the loop below; neither
    // ends the scan.
    try {
      auto found = user_row.find_elements(By::css_selector, selector);
      candidates.insert(candidates.end(), found.begin(), found.end());
    } catch (const std::exception&) {
    }
  }
  for (const Element& candidate : candidates) {
    try {
      const std::string text = common::unicode_lower(candidate.text());
      const std::string label = common::unicode_lower(candidate.get_attribute("aria-label").value_or(""));
      const std::string popup = common::unicode_lower(candidate.get_attribute("aria-haspopup").value_or(""));
      // A declared menu popup is enough by itself. Otherwise the label or text must hint at one:
      // "More options" is lowered and matches on "more".
      if (popup == "menu" || label.find("more") != std::string::npos ||
          label.find("menu") != std::string::npos || text.find("...") != std::string::npos)
        return candidate;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace vellumgrid::actions::calendly
