// The Calendly page helpers and the role-selection script on real markup in headless
// Chromium: each case writes its own markup onto an empty fixture page.
#include <gtest/gtest.h>

#include "integrations/calendly/workflows.hpp"
#include "support/web/browser_test.hpp"

namespace cal = vellumgrid::integrations::calendly;
namespace browser = vellumgrid::common::browser;
using browser::By;
using browser::Element;
using vellumgrid::common::json;
using vellumgrid::testsupport::BrowserTest;

namespace {

using Pace = vellumgrid::common::ScaledClock::Pace;

class CalendlyHelpers : public BrowserTest {
protected:
  void SetUp() override {
    BrowserTest::SetUp();
    use_scaled_clock(0.05, Pace::pauses);
    driver().get(url("/calendly/helpers.html"));
  }
  // Markup goes in as a script argument, never spliced into the script.
  void stage(const std::string& html) {
    driver().execute_script("document.getElementById('stage').innerHTML = arguments[0];", json::array({html}));
  }
  std::vector<Element> all(const std::string& css) { return driver().find_elements(By::css_selector, css); }
  // The id of what a helper returned, "-" for none.
  static std::string id_of(const std::optional<Element>& e) {
    return e ? e->get_attribute("id").value_or("?") : "-";
  }
};

TEST_F(CalendlyHelpers, MenuButtonFallbackScan) {
  struct Case {
    const char* name;
    std::string row;
    std::string expected;
  } cases[] = {
      {"no buttons", "<span>Bob</span>", "-"},
      {"aria-label More, after a plain button",
       "<button id=a>Copy link</button><button id=b aria-label='More Actions'>x</button>", "b"},
      {"aria-label menu", "<button id=a aria-label='Open Menu'>x</button>", "a"},
      {"three full stops", "<button id=a>Edit</button><button id=b>...</button>", "b"},
      {"aria-haspopup in capitals", "<button id=a>Edit</button><button id=b aria-haspopup='MENU'>x</button>", "b"},
      {"aria-haspopup menu beats an earlier label",
       "<button id=a aria-label='More'>x</button><button id=b aria-haspopup='menu'>x</button>", "b"},
      {"radix trigger", "<button id=radix-r1 aria-haspopup=menu aria-expanded=false>x</button>", "radix-r1"},
      {"ellipsis character is not taken", "<button id=a>\u2026</button>", "-"},
      {"collapsed but unmarked", "<button id=a aria-expanded=false>Edit</button>", "-"},
  };
  for (const auto& c : cases) {
    stage("<table><tr id=row><td>" + c.row + "</td></tr></table>");
    EXPECT_EQ(id_of(cal::_find_menu_button_fallback(driver().find_element(By::css_selector, "#row"))), c.expected)
        << c.name;
  }
}

TEST_F(CalendlyHelpers, ClickableTextElement) {
  struct Case {
    const char* name;
    std::string items;
    std::string label;
    std::string expected;
  } cases[] = {
      {"exact beats an earlier partial", "<div id=a>Change Role and more</div><div id=b>Change Role</div>",
       "Change Role", "b"},
      {"partial when no exact", "<div id=a>Remove</div><div id=b>Change Role now</div>", "Change Role", "b"},
      {"hidden exact is never taken", "<div id=a class=hidden>Change Role</div><div id=b>Change Role x</div>",
       "Change Role", "b"},
      {"only hidden", "<div id=a class=hidden>Change Role</div>", "Change Role", "-"},
      {"label spaces and case", "<div id=a>CHANGE ROLE</div>", "  change role ", "a"},
      {"empty label: blank text first", "<div id=a>Foo</div><div id=b> </div>", "", "b"},
      {"empty label: else first displayed", "<div id=a class=hidden></div><div id=b>Foo</div>", "", "b"},
      {"nothing offered", "", "Apply", "-"},
  };
  for (const auto& c : cases) {
    stage(c.items);
    EXPECT_EQ(id_of(cal::_find_clickable_text_element(all("#stage > div"), c.label)), c.expected) << c.name;
  }
}

  static std::string ids_of(const std::vector<Element>& rows) {
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ",") + r.get_attribute("id").value_or("?");
    return out.empty() ? "-" : out;
  }

TEST_F(CalendlyHelpers, UserRowLookup) {
  const std::string head = "<table><thead><tr><th>Name</th><th>Email</th><th>Invited by</th></tr></thead><tbody>";
  struct Case {
    const char* name;
    std::string markup;
    std::string cell_selector;
    std::string expected;
  } cases[] = {
      {"Email column; the address in another column is ignored",
       head + "<tr id=r1><td>Jim Bob</td><td>jimbob@example.com</td><td>bob@example.com</td></tr>"
              "<tr id=r2><td>Bob</td><td>BOB@example.com</td><td></td></tr></tbody></table>",
       "", "r2"},
      {"plan's cell selector",
       "<table><tr id=r1><td>Jim</td><td class=mail>jim@example.com</td><td>bob@example.com</td></tr>"
       "<tr id=r2><td>Bob</td><td class=mail>bob@example.com</td><td>ada@example.com</td></tr></table>",
       "td.mail", "r2"},
      {"no header, no selector: the only address in the row",
       "<table><tr id=r1><td>Jim</td><td>jim@example.com (bob@example.com)</td></tr>"
       "<tr id=r2><td>Bob</td><td>bob@example.com</td></tr></table>",
       "", "r2"},
      {"two rows of the address", head + "<tr id=r1><td>Bob</td><td>bob@example.com</td><td></td></tr>"
                                         "<tr id=r2><td>Bob S</td><td>bob@example.com</td><td></td></tr></tbody></table>",
       "", "r1,r2"},
  };
  for (const auto& c : cases) {
    stage(c.markup);
    EXPECT_EQ(ids_of(cal::_find_user_rows(driver(), all("tr"), "bob@example.com", c.cell_selector)), c.expected)
        << c.name;
  }

  // A re-render leaves the old references stale: they are skipped, fresh rows still match.
  stage("<table><tr id=r0><td>bob@example.com</td></tr></table>");
  auto rows = all("tr");
  stage("<table><tr id=r3><td>bob@example.com</td></tr></table>");
  rows.push_back(all("tr").at(0));
  EXPECT_EQ(ids_of(cal::_find_user_rows(driver(), rows, "bob@example.com")), "r3");
  // A selector the page rejects is a plan fault, not a missing row.
  EXPECT_THROW(cal::_find_user_rows(driver(), all("tr"), "bob@example.com", "td["),
               vellumgrid::actions::calendly::BadCellSelector);
}

TEST_F(CalendlyHelpers, WaitForUserRow) {
  stage("<table id=t></table>");
  // A time-out of 0 queries nothing, so even a selector the browser rejects gives none.
  EXPECT_TRUE(cal::_wait_for_user_row(driver(), "tr[", "bob@example.com", 0).empty());
  EXPECT_THROW(cal::_wait_for_user_row(driver(), "tr[", "bob@example.com", 5), browser::InvalidSelectorError);

  // A row that renders later (0.3 s real, 6 s on the test clock) is found by the next poll.
  driver().execute_script(
      "setTimeout(() => { document.getElementById('t').innerHTML ="
      " '<tr id=late><td>bob@example.com</td></tr>'; }, 300);");
  EXPECT_EQ(ids_of(cal::_wait_for_user_row(driver(), "#t tr", "bob@example.com", 30)), "late");
  EXPECT_TRUE(cal::_wait_for_user_row(driver(), "#t tr", "carol@example.com", 1).empty());
}

TEST_F(CalendlyHelpers, RoleSelectionScript) {
  // Options carry ids after the listbox's id; one option text holds quotes, a backslash,
  // markup and a non-ASCII letter.
  const std::string listbox =
      "<div role=listbox id=role-options>"
      "<div role=option id=role-option-admin>Admin</div>"
      "<div role=option id=o2>  Team Manager  </div>"
      "<button id=o3>Ad\"m\\in &lt;b&gt; \u00dcber</button>"
      "</div>";
  struct Case {
    const char* name;
    std::string role;
    std::string controls;
    std::string result;
    std::string clicked;
  } cases[] = {
      {"derived id", "Admin", "role-options", "selected:id", "role-option-admin"},
      {"text, trimmed, any case", "TEAM MANAGER", "", "selected:text", "o2"},
      {"hostile text, escaped", "AD\"M\\IN <B> \u00dcBER", "", "selected:text", "o3"},
      {"leading blank never matches", " admin", "", "not_found", "-"},
      {"not offered", "Superuser", "role-options", "not_found", "-"},
  };
  for (const auto& c : cases) {
    stage(listbox);
    driver().execute_script(
        "for (const e of document.querySelectorAll('#stage [id]'))"
        "  e.addEventListener('click', () => { document.body.dataset.clicked ||= e.id; });");  // the innermost
    const json result = driver().execute_script(cal::_role_select_script(c.role, c.controls));
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(driver().execute_script("return document.body.dataset.clicked || '-';"), c.clicked) << c.name;
    driver().execute_script("delete document.body.dataset.clicked;");
  }
}

}  // namespace
