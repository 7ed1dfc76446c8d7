#include "actions/calendly/rows.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "common/text.hpp"

namespace vellumgrid::actions::calendly {

using common::browser::By;

namespace {

// Non-ASCII code points that separate words rather than spell them: Latin-1 punctuation
// and spaces, general punctuation, CJK punctuation, full-width ASCII punctuation, BOM.
bool is_non_ascii_separator(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xBF) || cp == 0xD7 || cp == 0xF7 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x303F) || cp == 0xFEFF ||
         (cp >= 0xFF01 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20);
}

bool is_word_char(char32_t cp) {
  if (cp >= 0x80) return !is_non_ascii_separator(cp);
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
}

// Punctuation that may surround an address in running text without being part of it.
bool is_surrounding_punctuation(char32_t cp) {
  if (cp >= 0x80) return is_non_ascii_separator(cp);
  return cp != 0 && std::strchr("()<>[]{}\"',;:.!?`", static_cast<int>(cp)) != nullptr;
}

bool has_control_characters(std::string_view text) {
  const auto units = common::decode_utf8(text);
  return std::any_of(units.begin(), units.end(), [](const common::Utf8Unit& u) {
    return u.cp < 0x20 || u.cp == 0x7F || (u.cp >= 0x80 && u.cp <= 0x9F);
  });
}

std::string strip_surrounding_punctuation(std::string_view token) {
  const auto units = common::decode_utf8(token);
  std::size_t b = 0, e = units.size();
  while (b < e && is_surrounding_punctuation(units[b].cp)) ++b;
  while (e > b && is_surrounding_punctuation(units[e - 1].cp)) --e;
  if (b == e) return {};
  return std::string(token.substr(units[b].pos, units[e - 1].pos + units[e - 1].len - units[b].pos));
}

std::string header_key(std::string_view header) { return common::unicode_lower(common::py_strip(header)); }

}  // namespace

// ---- addresses ----------------------------------------------------------------------

bool is_email_address(std::string_view text) {
  if (text.empty() || has_control_characters(text)) return false;
  if (common::py_split(text).size() != 1 || common::py_strip(text).size() != text.size()) return false;
  const auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
  if (at == 0) return false;
  const std::string_view domain = text.substr(at + 1);
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = domain.find('.', start);
    const auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

EmailCheck check_email_param(std::string_view value) {
  EmailCheck check{common::py_strip(value), std::nullopt};
  if (is_email_address(check.address)) return check;
  if (has_control_characters(check.address))
    check.error = "Parameter 'email' is not one e-mail address (it holds control characters)";
  else
    check.error = "Parameter 'email' is not one e-mail address: " + check.address;
  return check;
}

bool same_address(std::string_view a, std::string_view b) {
  return common::unicode_lower(a) == common::unicode_lower(b);
}

std::vector<std::string> addresses_in(std::string_view text) {
  std::vector<std::string> found;
  for (const auto& token : common::py_split(text)) {
    if (token.find('@') == std::string::npos) continue;
    std::string candidate = strip_surrounding_punctuation(token);
    if (!is_email_address(candidate)) continue;
    if (std::none_of(found.begin(), found.end(), [&](const std::string& f) { return same_address(f, candidate); }))
      found.push_back(std::move(candidate));
  }
  return found;
}

bool holds_words(std::string_view text, std::string_view words) {
  const std::string needle = common::unicode_lower(common::collapse_space(words));
  if (needle.empty()) return false;
  const std::string hay = common::unicode_lower(common::collapse_space(text));
  const auto units = common::decode_utf8(hay);
  // The first character that starts at or after byte `at`.
  const auto from = [&units](std::size_t at) {
    return std::lower_bound(units.begin(), units.end(), at,
                            [](const common::Utf8Unit& u, std::size_t b) { return u.pos < b; });
  };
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

std::optional<std::string> column_text(const RowView& row, std::initializer_list<std::string_view> names) {
  for (std::size_t i = 0; i < row.headers.size(); ++i) {
    const std::string key = header_key(row.headers[i]);
    for (const auto name : names) {
      if (key == common::unicode_lower(name)) {
        if (i < row.cells.size()) return row.cells[i];
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> email_cell_of(const RowView& row) {
  if (row.email_cell) return row.email_cell;
  return column_text(row, {"Email", "E-mail"});
}

bool row_is_members(const RowView& row, std::string_view email) {
  const auto cell = email_cell_of(row);
  const auto addresses = addresses_in(cell ? *cell : row.text);
  return addresses.size() == 1 && same_address(addresses.front(), email);
}

std::string role_text_of(const RowView& row) {
  const auto cell = column_text(row, {"Role"});
  return common::collapse_space(cell ? *cell : row.text);
}

std::string name_of(const RowView& row) {
  const auto cell = column_text(row, {"Name"});
  return cell ? common::collapse_space(*cell) : std::string();
}

RowView row_view_from_snapshot(const json& element) {
  RowView view;
  if (!element.is_object()) return view;
  const auto texts = [&](const char* key) {
    std::vector<std::string> out;
    const auto it = element.find(key);
    if (it != element.end() && it->is_array())
      for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
    return out;
  };
  const json name = element.value("name", json());
  if (name.is_string()) view.text = name.get<std::string>();
  view.cells = texts("cells");
  view.headers = texts("headers");
  return view;
}

namespace {

// The row's text, its cells, its table's header cells and the plan's e-mail cell.
constexpr const char* kReadRowScript = R"JS(
const row = arguments[0], selector = arguments[1];
const text = (el) => String(el.innerText || el.textContent || '');
const CELL = 'td, th, [role="cell"], [role="gridcell"], [role="columnheader"], [role="rowheader"]';
const cellsOf = (r) => Array.from(r.children).filter((c) => c.matches(CELL));
let headers = [];
const table = row.closest('table, [role="table"], [role="grid"], [role="treegrid"]');
if (table) {
  const first = table.querySelector('th, [role="columnheader"]');
  if (first && first.parentElement) headers = cellsOf(first.parentElement).map(text);
}
let emailCell = null;
if (selector) {
  let cell = null;
  try { cell = row.querySelector(selector); } catch (e) { return { bad_selector: String(e.message || e) }; }
  if (cell) emailCell = text(cell);
}
return { text: text(row), cells: cellsOf(row).map(text), headers: headers, email_cell: emailCell };
)JS";

}  // namespace

RowView read_row(Session& driver, const Element& row, const std::string& email_cell_selector) {
  const json args = json::array({row.to_json(), email_cell_selector.empty() ? json() : json(email_cell_selector)});
  const json r = driver.execute_script(kReadRowScript, args);
  if (!r.is_object()) throw std::runtime_error("The page gave no row");
  if (r.contains("bad_selector"))
    throw BadCellSelector("Plan key 'email_cell_selector' is not a usable selector: " +
                          r.value("bad_selector", std::string()));
  RowView view = row_view_from_snapshot(json{{"name", r.value("text", json(""))},
                                             {"cells", r.value("cells", json::array())},
                                             {"headers", r.value("headers", json::array())}});
  const json cell = r.value("email_cell", json());
  if (cell.is_string()) view.email_cell = cell.get<std::string>();
  return view;
}

std::vector<Element> member_rows(Session& driver, const std::vector<Element>& rows, std::string_view email,
                                 const std::string& email_cell_selector) {
  std::vector<Element> out;
  for (const Element& row : rows)
    if (still_members_row(driver, row, email, email_cell_selector)) out.push_back(row);
  return out;
}

bool still_members_row(Session& driver, const Element& row, std::string_view email,
                       const std::string& email_cell_selector) {
  try {
    return row_is_members(read_row(driver, row, email_cell_selector), email);
  } catch (const BadCellSelector&) {
    throw;  // a plan fault, not a row that changed
  } catch (const std::exception&) {
    return false;  // stale after a re-render, or unreadable
  }
}

bool dialog_names_member(std::string_view dialog_text, std::string_view email, std::string_view member_name,
                         const std::vector<std::string>& listed_names) {
  const auto addresses = addresses_in(dialog_text);
  const bool names_someone =
      !addresses.empty() ||
      std::any_of(listed_names.begin(), listed_names.end(), [&](const std::string& n) { return holds_words(dialog_text, n); });
  if (!names_someone) return true;
  if (std::any_of(addresses.begin(), addresses.end(), [&](const std::string& a) { return same_address(a, email); }))
    return true;
  return holds_words(dialog_text, member_name);
}

std::string ambiguous_rows_text(std::string_view email) {
  return "User with email " + std::string(email) + " matches more than one row";
}

// ---- row menu button ----------------------------------------------------------------

std::optional<Element> find_menu_button_fallback(const Element& user_row) {
  std::vector<Element> candidates;
  for (const auto& selector : MENU_BUTTON_FALLBACK_SELECTORS) {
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
      if (popup == "menu" || label.find("more") != std::string::npos ||
          label.find("menu") != std::string::npos || text.find("...") != std::string::npos)
        return candidate;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace vellumgrid::actions::calendly
