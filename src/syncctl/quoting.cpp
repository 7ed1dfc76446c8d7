/*
 * Escapes text for the string literals of three languages in one forward pass per call, so an
 * added escape character is not escaped again.
 */
#include "syncctl/quoting.hpp"

namespace vellumgrid::syncctl {

std::string shell_double_quoted_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string applescript_string_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string powershell_single_quoted_body(std::string_view text) {
  // U+2018..U+201B are E2 80 98..9B in UTF-8.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
      continue;
    }
    // The length test comes first, so a sequence cut off at the end of the text is copied byte by
    // byte instead of read past its end. U+2019 (E2 80 99) comes out as E2 80 99 E2 80 99.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        const std::string_view mark = text.substr(i, 3);
        out += mark;
        out += mark;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace vellumgrid::syncctl
