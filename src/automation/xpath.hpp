#pragma once
// Outside text enters an XPath expression only through this builder.
#include <string>
#include <string_view>

namespace vellumgrid::automation {

// An XPath 1.0 string literal whose value is exactly `text`: '...' when the text holds no
// single quote, "..." when it holds single but no double quotes, and otherwise concat()
// of single-quoted runs with each single quote given as "'".
std::string xpath_literal(std::string_view text);

}  // namespace vellumgrid::automation
