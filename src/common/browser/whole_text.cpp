/*
 * Hands out the embedded page scripts from js.hpp as C++ values.
 */
#include "common/browser/whole_text.hpp"

#include "common/browser/js.hpp"

namespace vellumgrid::common::browser {

const char* const WHOLE_TEXT_JS = js::whole_text;

std::string reading_prelude() { return js::reading_prelude; }

}  // namespace vellumgrid::common::browser
