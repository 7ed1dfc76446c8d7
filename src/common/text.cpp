/*
 * Works on UTF-8 text by first decoding it into units that remember their byte position, then
 * deciding by code point. Stripping and splitting cut the original bytes at those positions, so
 * what they keep is unchanged, while lower-casing builds a new string from the code points.
 * Character classes and case mappings come from tables searched by bisection. Invalid bytes travel
 * along as single units that belong to no class.
 */
#include "common/text.hpp"

#include <algorithm>

#include "common/unicode_tables.hpp"

namespace vellumgrid::common {
namespace {

namespace u = unicode;

using Unit = Utf8Unit;

}  // namespace

std::vector<Utf8Unit> decode_utf8(std::string_view s) {
  std::vector<Unit> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0, min = 0;
    if (b0 < 0x80) {
      out.push_back({b0, i, 1, true});
      ++i;
      continue;
    }
    // min is the smallest code point that needs this length, so that overlong forms can be refused
    // below: C0 80 decodes to 0, which is under 0x80. A stray continuation byte or F8 to FF
    // matches no branch and leaves len at 0, which makes the unit invalid.
    if ((b0 & 0xE0) == 0xC0)
      len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0)
      len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0)
      len = 4, cp = b0 & 0x07, min = 0x10000;
    // The length is checked before the loop so that a sequence cut off by the end of the text is
    // not read past it.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.push_back({cp, i, len, true});
      i += len;
    } else {
      // Only one byte is given up and decoding resumes at the next, so a broken sequence cannot
      // swallow the character after it: E2 41 gives an invalid E2 and then 'A'.
      out.push_back({b0, i, 1, false});
      ++i;
    }
  }
  return out;
}

namespace {

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The ranges must be sorted and must not overlap. upper_bound finds the first range that starts
// after cp, so only the one before it can hold cp; if there is none before it, cp is in no range.
bool in_ranges(const u::Range* r, std::size_t n, char32_t cp) {
  const auto* end = r + n;
  const auto* it = std::upper_bound(r, end, cp, [](char32_t c, const u::Range& x) { return c < x.first; });
  return it != r && cp <= (it - 1)->last;
}

bool is_space(const Unit& c) { return c.valid && in_ranges(u::kSpace, u::kSpaceCount, c.cp); }
bool is_ignorable(const Unit& c) {
  return c.valid && in_ranges(u::kCaseIgnorable, u::kCaseIgnorableCount, c.cp);
}
bool is_cased(const Unit& c) { return c.valid && in_ranges(u::kCased, u::kCasedCount, c.cp); }

// Capital sigma becomes final sigma at the end of a word: a cased letter before it and
// none after it, skipping case-ignorable characters both ways.
bool final_sigma(const std::vector<Unit>& units, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && is_ignorable(units[j - 1])) --j;
  // Without a cased letter before it the sigma ends no word, so one standing alone gets the
  // ordinary small form.
  if (j == 0 || !is_cased(units[j - 1])) return false;
  j = i + 1;
  while (j < units.size() && is_ignorable(units[j])) ++j;
  return j == units.size() || !is_cased(units[j]);
}

void append_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    return;
  }
  // Both tables must be sorted by cp. lower_bound stops at the next larger entry when cp is
  // absent, hence the test for equality after each search.
  const auto* s_end = u::kLowerSingle + u::kLowerSingleCount;
  const auto* s = std::lower_bound(u::kLowerSingle, s_end, cp, [](const u::LowerPair& p, char32_t c) { return p.cp < c; });
  if (s != s_end && s->cp == cp) {
    encode(out, s->lower);
    return;
  }
  const auto* m_end = u::kLowerMulti + u::kLowerMultiCount;
  const auto* m = std::lower_bound(u::kLowerMulti, m_end, cp, [](const u::LowerMulti& p, char32_t c) { return p.cp < c; });
  if (m != m_end && m->cp == cp) {
    // Zero entries in a mapping are filler and are not written as NUL characters.
    for (char32_t l : m->lower)
      if (l) encode(out, l);
    return;
  }
  encode(out, cp);
}

}  // namespace

bool is_letter_or_mark(char32_t cp) { return in_ranges(u::kLetterMark, u::kLetterMarkCount, cp); }
bool is_decimal_digit(char32_t cp) { return in_ranges(u::kDecimalDigit, u::kDecimalDigitCount, cp); }
bool is_format_char(char32_t cp) { return in_ranges(u::kFormat, u::kFormatCount, cp); }

std::string unicode_lower(std::string_view text) {
  const auto units = decode_utf8(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& c = units[i];
    // This test comes first because an invalid unit holds its raw byte in cp: a stray 0xC0 would
    // otherwise be lower-cased as if it were U+00C0.
    if (!c.valid)
      out += text[c.pos];
    else if (c.cp == 0x03A3)
      encode(out, final_sigma(units, i) ? 0x03C2 : 0x03C3);
    else
      append_lower(out, c.cp);
  }
  return out;
}

std::string py_strip(std::string_view text) {
  const auto units = decode_utf8(text);
  std::size_t b = 0, e = units.size();
  while (b < e && is_space(units[b])) ++b;
  while (e > b && is_space(units[e - 1])) --e;
  if (b == e) return {};
  // The end is the last kept unit's position plus its length, since a character may take several
  // bytes: for a blank, a two-byte letter and a blank, from is 1 and to is 3.
  const std::size_t from = units[b].pos, to = units[e - 1].pos + units[e - 1].len;
  return std::string(text.substr(from, to - from));
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
  return unicode_lower(haystack).find(unicode_lower(needle)) != std::string::npos;
}

std::vector<std::string> py_split(std::string_view text) {
  std::vector<std::string> out;
  const auto units = decode_utf8(text);
  std::size_t i = 0;
  while (i < units.size()) {
    while (i < units.size() && is_space(units[i])) ++i;
    // Trailing white space ends here; going on would read units[start] past the end.
    if (i == units.size()) break;
    const std::size_t start = i;
    while (i < units.size() && !is_space(units[i])) ++i;
    out.emplace_back(text.substr(units[start].pos, units[i - 1].pos + units[i - 1].len - units[start].pos));
  }
  return out;
}

std::string collapse_space(std::string_view text) {
  std::string out;
  for (const auto& word : py_split(text)) {
    // Words from py_split are never empty, so an empty out means that this is the first word.
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace vellumgrid::common
