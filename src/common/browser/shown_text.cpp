/*
 * Publishes the script text js::shown_text under the name SHOWN_TEXT_JS.
 */
#include "common/browser/shown_text.hpp"

#include "common/browser/js.hpp"

namespace vellumgrid::common::browser {

const char* const SHOWN_TEXT_JS = js::shown_text;

}  // namespace vellumgrid::common::browser
