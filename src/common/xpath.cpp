#include "common/xpath.hpp"

#include <vector>

namespace vellumgrid::common {

std::string xpath_literal(std::string_view text) {
  if (text.find('\'') == std::string_view::npos) return "'" + std::string(text) + "'";
  if (text.find('"') == std::string_view::npos) return "\"" + std::string(text) + "\"";
  // Both kinds: runs of apostrophes go between double quotes, everything else between
  // apostrophes. There is at least one of each, so concat() gets two or more pieces.
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    bool apos = text[i] == '\'';
    std::size_t j = i;
    while (j < text.size() && (text[j] == '\'') == apos) ++j;
    std::string run(text.substr(i, j - i));
    pieces.push_back(apos ? "\"" + run + "\"" : "'" + run + "'");
    i = j;
  }
  std::string out = "concat(";
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (k) out += ", ";
    out += pieces[k];
  }
  return out + ")";
}

}  // namespace vellumgrid::common
