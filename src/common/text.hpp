#pragma once
// Text helpers that behave like Python's str methods on UTF-8.
#include <string>
#include <string_view>
#include <vector>

namespace vellumgrid::common {

// One decoded character, or one byte that is not valid UTF-8 (kept as it is, cp = the
// byte), with its place in the text.
struct Utf8Unit {
  char32_t cp;
  std::size_t pos, len;
  bool valid;
};
std::vector<Utf8Unit> decode_utf8(std::string_view text);

// Character classes by Unicode general category.
// A letter of any script or a mark that combines with one (L*, M*).
bool is_letter_or_mark(char32_t cp);
// A decimal digit of any script (Nd).
bool is_decimal_digit(char32_t cp);
// An invisible format character (Cf): zero-width space and joiners, direction marks,
// soft hyphen, byte-order mark, ...
bool is_format_char(char32_t cp);

// Full Unicode lower-case mapping (str.lower), including the special cases
// ("İ" becomes "i̇"). Invalid UTF-8 bytes pass through unchanged.
std::string unicode_lower(std::string_view text);
// str.strip(): removes Unicode white space at both ends.
std::string py_strip(std::string_view text);
// Case-insensitive containment after unicode_lower of both sides.
bool contains_ci(std::string_view haystack, std::string_view needle);
// Splits on any run of Unicode white space (str.split()).
std::vector<std::string> py_split(std::string_view text);
// " ".join(text.split()): one line, runs of white space become one blank.
std::string collapse_space(std::string_view text);

}  // namespace vellumgrid::common
