#pragma once
// Text that the data-sync program puts into another language's source, one encoder per
// language. Each gives the contents of a literal; the caller writes the delimiters.
#include <string>
#include <string_view>

namespace vellumgrid::syncctl {

// Inside "...": a backslash before every backslash, double quote, dollar sign and
// backquote, so a POSIX shell or zsh reads the text back unchanged and expands nothing.
std::string shell_double_quoted_body(std::string_view text);

// One single-quoted shell word: the text between single quotes, each single quote in it
// written as '\'' (close, escaped quote, reopen). A POSIX shell or zsh expands nothing in it.
std::string shell_single_quoted(std::string_view text);

// XML character data: &, < and > as entities, a carriage return as &#13; (a parser would
// otherwise turn it into a line feed). Throws std::invalid_argument for a control
// character that XML 1.0 cannot hold at all (anything below U+0020 but tab, line feed
// and carriage return).
std::string xml_text_body(std::string_view text);

// Inside an AppleScript "...": backslashes doubled, then a backslash before each quote.
std::string applescript_string_body(std::string_view text);

// Inside a PowerShell '...': every single-quote character (', and the typographic
// U+2018, U+2019, U+201A, U+201B, which PowerShell also takes as quotes) doubled.
std::string powershell_single_quoted_body(std::string_view text);

}  // namespace vellumgrid::syncctl
