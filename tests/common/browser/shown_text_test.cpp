// The reader of shown text against real Chromium: what a person sees is what it reads.
#include <gtest/gtest.h>

#include "common/browser/shown_text.hpp"
#include "support/web/browser_test.hpp"

namespace vellumgrid::common::browser {
namespace {

using testsupport::BrowserTest;

// Runs reader.<fn>(element) on the element the selector finds.
std::string read(Session& driver, const std::string& fn, const std::string& selector) {
  const std::string script = std::string("const reader = ") + SHOWN_TEXT_JS + ";\n" +
                             "const el = document.querySelector(arguments[0]);\n"
                             "return el ? reader." + fn + "(el) : 'NO ELEMENT';";
  const json r = driver.execute_script(script, json::array({selector}));
  if (r.is_boolean()) return r.get<bool>() ? "true" : "false";
  return r.is_string() ? r.get<std::string>() : r.dump();
}

TEST_F(BrowserTest, ReadsShownTextAsAPersonSeesIt) {
  driver().get(url("/browser/shown.html"));
  struct Case {
    const char* fn;
    const char* selector;
    const char* expected;
  };
  const Case cases[] = {
      // separate boxes are separate words; inline marks inside a word are not
      {"line", "#badge", "bob@example.com Active"},
      {"line", "#pill", "bob@example.com Owner"},
      {"line", "#initials", "BS Bob Stone"},
      {"line", "#mark", "bob@example.com and jimbob"},
      // only what is drawn is read
      {"line", "#hidden-parts", "Status Connected"},
      {"line", "#ghost-child", "but this"},
      {"line", "#closed", "More"},
      {"line", "#gone-whole", ""},
      {"line", "#contents", "in contents"},
      // controls by their shown value, never their options or placeholder
      {"line", "#controls", "User ann@example.com Notify a note Save"},
      {"line", "#empty", ""},
      {"value", "#controls select", "User"},
      {"value", "#box", "checked"},
      {"value", "#switch", "unchecked"},
      {"value", "#email", "ann@example.com"},
      {"line", "#cells", "Bob bob@example.com Admin"},
      // a text cut by the page is marked as cut; one that fits is whole
      {"line", "#cut", "jimbob@example.com\u2026"},
      {"line", "#whole", "bob@example.com"},
      // text drawn by the style sheet before or after the content is read where it is drawn
      {"line", "#gen-start", "\u2026bob@example.com"},
      {"line", "#gen-end", "jimbob@exa..."},
      {"line", "#gen-attr", "bob@example.com Active"},
      {"line", "#gen-icon", "Remove"},
      {"line", "#gen-hidden", "bob@example.com"},
      {"line", "#gen-alt", "\u2026bob@example.com"},
      // blocks and <br> are lines
      {"text", "#blocks", "Bob\nbob@example.com\nplain\nafter"},
      // open shadow roots are read where they are drawn
      {"line", "#host", "Syncing slotted 45%"},
      // the text as written; callers compare case-blind
      {"line", "#upper", "connected"},
      {"shown", "#badge", "true"},
      {"shown", "#gone-whole", "false"},
      {"shown", "#hidden-parts .sr-only", "false"},
      {"shown", "#hidden-parts .clear", "false"},
      {"shown", "#hidden-parts .ghost", "false"},
      {"shown", "#closed summary", "true"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read(driver(), c.fn, c.selector), c.expected) << c.fn << "(" << c.selector << ")";

  const json found = driver().execute_script(std::string("const reader = ") + SHOWN_TEXT_JS +
                                                 ";\nreturn reader.all(document, '.s, i').map((e) => e.localName);",
                                             json::array());
  EXPECT_EQ(found, json::array({"span", "i"}));  // a shadow root before the host's own children
}

}  // namespace
}  // namespace vellumgrid::common::browser
