/*
 * Quotes text for use inside an XPath expression, choosing the form by which quote characters the
 * text holds.
 */
#include "automation/xpath.hpp"

namespace vellumgrid::automation {

std::string xpath_literal(std::string_view text) {
  if (text.find('\'') == std::string_view::npos) return "'" + std::string(text) + "'";
  if (text.find('"') == std::string_view::npos) return "\"" + std::string(text) + "\"";
  // XPath 1.0 has no escapes inside literals: split at every single quote.
  std::string out = "concat(";
  bool first = true;
  auto add = [&](const std::string& piece) {
    if (!first) out += ", ";
    out += piece;
    first = false;
  };
  std::size_t start = 0;
  // Text that gets here holds both kinds of quote, so at least two pieces come out, as concat()
  // requires: a'b"c gives concat('a', "'", 'b"c').
  while (start < text.size()) {
    std::size_t quote = text.find('\'', start);
    if (quote == std::string_view::npos) {
      add("'" + std::string(text.substr(start)) + "'");
      break;
    }
    if (quote > start) add("'" + std::string(text.substr(start, quote - start)) + "'");
    add("\"'\"");
    start = quote + 1;
  }
  out += ")";
  return out;
}

}  // namespace vellumgrid::automation
