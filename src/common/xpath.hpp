#pragma once
// Outside text enters an XPath expression only through this builder.
#include <string>
#include <string_view>

namespace vellumgrid::common {

// An XPath 1.0 string literal whose value is exactly `text`: '...' when the text holds no
// apostrophe, "..." when it holds apostrophes but no double quotes, and otherwise
// concat() of runs, apostrophes between double quotes and the rest between apostrophes.
// XPath 1.0 has no escapes inside literals, so this is the only safe form.
std::string xpath_literal(std::string_view text);

}  // namespace vellumgrid::common
