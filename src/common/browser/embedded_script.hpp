#pragma once
// Page scripts as the build embeds them (cmake/PageScripts.cmake): each .js file below
// src/ becomes a constant of its folder's generated "<folder>/js.hpp", its includes
// resolved, with a table of where its lines come from.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vellumgrid::common::browser {

// From `first_line` of the embedded text on (counted from 1), the lines of `file` from
// `file_line` on; up to the next entry.
struct ScriptSource {
  int first_line;
  const char* file;
  int file_line;
};

struct EmbeddedScript {
  const char* file;  // "src/common/browser/shown_text.js"
  const char* text;
  const ScriptSource* sources;
  std::size_t source_count;
};

// "src/common/browser/shown_text.js:12": the file and line that line `line` of the
// embedded text comes from.
std::string source_of_line(const EmbeddedScript& script, int line);

// `script` with each placeholder ("$ROLE$": a name in capitals between dollar signs, a
// plain identifier to a reader of the file) replaced by its text, for the few scripts
// that carry a value in their text: a script given to a command that takes text only.
// The texts are put in as they are, so each must already be a JavaScript literal
// (common::js_literal, JSON). Throws std::logic_error for a placeholder that the script
// does not hold.
std::string with_values(std::string_view script,
                        std::initializer_list<std::pair<std::string_view, std::string>> values);

}  // namespace vellumgrid::common::browser
