#pragma once
// Plain line prompts on the terminal (or whatever standard input is).
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace vellumgrid::common {

// Prints `prompt` (no newline) and reads one line from the input, without its line
// ending. nullopt at end of input.
std::optional<std::string> input_line(std::string_view prompt);
// Like input_line, but the typed text is not echoed when the input is a terminal.
std::optional<std::string> input_secret(std::string_view prompt);
// False while a test stream stands in for standard input.
bool stdin_is_tty();
bool stdout_is_tty();

// Tests: read answers from `in` instead of standard input (nullptr restores it).
void set_input_stream(std::istream* in);

}  // namespace vellumgrid::common
