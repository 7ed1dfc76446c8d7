#pragma once
// Text that the data-sync program puts into another language's source, one encoder per
// language. Each gives the contents of a literal; the caller writes the delimiters.
#include <string>
#include <string_view>

namespace vellumgrid::syncctl {

// Inside "...": a backslash before every backslash, double quote, dollar sign and
// backquote, so a POSIX shell or zsh reads the text back unchanged and expands nothing.
std::string shell_double_quoted_body(std::string_view text);

// Inside an AppleScript "...": backslashes doubled, then a backslash before each quote.
std::string applescript_string_body(std::string_view text);

// Inside a PowerShell '...': every single-quote character (', and the typographic
// U+2018, U+2019, U+201A, U+201B, which PowerShell also takes as quotes) doubled.
std::string powershell_single_quoted_body(std::string_view text);

}  // namespace vellumgrid::syncctl
