/*
 * Traces a line of an embedded page script back to its source file, and fills named placeholders
 * in script text.
 */
#include "common/browser/embedded_script.hpp"

#include <stdexcept>

namespace vellumgrid::common::browser {

std::string source_of_line(const EmbeddedScript& script, int line) {
  const ScriptSource* at = nullptr;
  for (std::size_t i = 0; i < script.source_count; ++i)
    if (script.sources[i].first_line <= line) at = &script.sources[i];
  if (!at) return std::string(script.file) + ":" + std::to_string(line);
  return std::string(at->file) + ":" + std::to_string(at->file_line + (line - at->first_line));
}

std::string with_values(std::string_view script,
                        std::initializer_list<std::pair<std::string_view, std::string>> values) {
  for (const auto& [name, text] : values)
    if (script.find(name) == std::string_view::npos)
      throw std::logic_error("The page script holds no " + std::string(name));
  // One pass over the script: a value that holds another placeholder's name stays as it is.
  std::string out;
  std::size_t from = 0;
  while (from < script.size()) {
    const auto at = script.find('$', from);
    if (at == std::string_view::npos) break;
    const std::pair<std::string_view, std::string>* hit = nullptr;
    for (const auto& v : values)
      if (script.compare(at, v.first.size(), v.first) == 0) hit = &v;
    // A dollar sign that starts no known placeholder is ordinary script text: it is copied, and
    // the search goes on right after it.
    if (!hit) {
      out.append(script, from, at + 1 - from);
      from = at + 1;
      continue;
    }
    out.append(script, from, at - from);
    out += hit->second;
    from = at + hit->first.size();
  }
  if (from < script.size()) out.append(script, from);
  return out;
}

}  // namespace vellumgrid::common::browser
