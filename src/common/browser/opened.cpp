/*
 * Names the marks and hands the page script what it needs to note the page's state before a click.
 */
#include "common/browser/opened.hpp"

#include "common/browser/js.hpp"

namespace vellumgrid::common::browser {

std::string click_mark(const std::string& ref) { return "click:" + ref; }

void mark_shown(Session& session, const std::string& name, const std::optional<Element>& row,
                const std::optional<Element>& opener, const std::string& row_selector) {
  // A missing row or opener goes in as JSON null, so the script gets all three keys either way.
  const json context = {{"row", row ? row->to_json() : json()},
                        {"opener", opener ? opener->to_json() : json()},
                        {"rowSelector", row_selector}};
  session.execute_script(js::mark_shown, json::array({name, context}));
}

}  // namespace vellumgrid::common::browser
