// The Calendly page helpers and the role-selection script on real markup in headless
// Chromium: each case writes its own markup onto an empty fixture page.
#include <gtest/gtest.h>

#include "actions/calendly/controls.hpp"
#include "common/browser/opened.hpp"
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

// Each case stages markup, calls one helper and compares the ids of what came back, so a failure
// names the element chosen instead of printing a reference.
class CalendlyHelpers : public BrowserTest {
protected:
  void SetUp() override {
    BrowserTest::SetUp();
    // At 0.05 a real second counts as 20 on the test clock, so a helper given 30 seconds gives up
    // after about 1.5 real ones.
    use_scaled_clock(0.05, Pace::pauses);
    // The page is loaded afresh for each test, so markup staged by one test cannot leak into the
    // next.
    driver().get(url("/calendly/helpers.html"));
  }
  // Markup goes in as a script argument, never spliced into the script.
  void stage(const std::string& html) {
    // Assigning innerHTML drops whatever was staged before. Cases in a loop therefore start clean,
    // and elements found earlier go stale, which UserRowLookup relies on.
    driver().execute_script("document.getElementById('stage').innerHTML = arguments[0];", json::array({html}));
  }
  std::vector<Element> all(const std::string& css) { return driver().find_elements(By::css_selector, css); }
  // The id of what a helper returned, "-" for none.
  static std::string id_of(const std::optional<Element>& e) {
    // An element without an id gives "?", so a wrong pick of unnamed markup cannot pass for the
    // "-" of no pick at all.
    return e ? e->get_attribute("id").value_or("?") : "-";
  }
};

// The cases fix the order of the scan: aria-haspopup wins over a label even on a later button, and
// letter case does not matter. Being collapsed is not enough to be taken.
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
    // The HTML parser drops tr and td tags that stand outside a table, so without this wrapping
    // #row would not exist.
    stage("<table><tr id=row><td>" + c.row + "</td></tr></table>");
    EXPECT_EQ(id_of(cal::_find_menu_button_fallback(driver().find_element(By::css_selector, "#row"))), c.expected)
        << c.name;
  }
}

// Controls are chosen by their text as a person reads it: shown ones only, the inner one
// of a match drawn inside another, and nothing when none or several match.
TEST_F(CalendlyHelpers, ControlChosenByItsShownText) {
  using vellumgrid::actions::calendly::Place;
  using vellumgrid::actions::calendly::TextMatch;
  struct Case {
    const char* name;
    std::string items;
    std::string label;
    // An item is matched on its whole text, an option on its first line or its aria-label. "Admin
    // can invite" as the second line of the User option therefore does not make that option a
    // match for "admin".
    TextMatch match;
    std::string expected;  // the chosen id, "-" for none, "several" for more than one
    // The default offers only direct children of the stage, so the lines within an option are not
    // candidates themselves. The nested case widens it to make both the outer and the inner div
    // candidates.
    std::string selector = "#stage > div";
  } cases[] = {
      {"exact beats an earlier partial", "<div id=a>Change Role and more</div><div id=b>Change Role</div>",
       "Change Role", TextMatch::item, "b"},
      {"partial when no exact", "<div id=a>Remove</div><div id=b>Change Role now</div>", "Change Role",
       TextMatch::item, "b"},
      {"hidden exact is never taken", "<div id=a class=hidden>Change Role</div><div id=b>Change Role x</div>",
       "Change Role", TextMatch::item, "b"},
      {"only hidden", "<div id=a class=hidden>Change Role</div>", "Change Role", TextMatch::item, "-"},
      {"hidden by visibility or opacity", "<div id=a style='visibility:hidden'>Remove</div>"
       "<div id=b style='opacity:0'>Remove</div>", "Remove", TextMatch::item, "-"},
      {"label spaces and case", "<div id=a>CHANGE ROLE</div>", "  change role ", TextMatch::item, "a"},
      {"two alike choose nothing", "<div id=a>Remove</div><div id=b>Remove</div>", "Remove", TextMatch::item,
       "several"},
      {"two partial choose nothing", "<div id=a>Remove user</div><div id=b>Remove from team</div>", "Remove",
       TextMatch::item, "several"},
      {"empty label chooses nothing", "<div id=a>Foo</div><div id=b> </div>", "", TextMatch::item, "-"},
      {"the inner of two matches", "<div id=a><div id=b>Remove</div></div>", "Remove", TextMatch::item, "b",
       "#stage div"},
      {"text drawn by the style sheet", "<div id=a>Remove</div><div id=b class=gen>Remove</div>", "Remove",
       TextMatch::item, "a"},
      {"option by its first line", "<div id=a><div>Admin</div><div>Can manage members</div></div>"
       "<div id=b><div>User</div><div>Admin can invite</div></div>", "admin", TextMatch::option, "a"},
      {"option by its label", "<div id=a aria-label='Admin'><b>A</b></div>", "Admin", TextMatch::option, "a"},
      {"nothing offered", "", "Apply", TextMatch::item, "-"},
  };
  for (const auto& c : cases) {
    // The rule makes a .gen div read "Remove now" although its DOM text is just "Remove".
    // Comparing DOM text would find two exact matches and report "several"; comparing the drawn
    // text leaves only a.
    stage("<style>.gen::after { content: ' now'; }</style>" + c.items);
    const auto choice = vellumgrid::actions::calendly::choose_control(
        driver(), Place{Place::inside, driver().find_element(By::css_selector, "#stage")}, c.selector, c.label,
        c.match);
    // The count is read first because id_of alone could not tell several matches from none.
    EXPECT_EQ(choice.count > 1 ? "several" : id_of(choice.element), c.expected) << c.name;
  }
}

// Where a control is looked for: only inside what the last click opened.
TEST_F(CalendlyHelpers, ControlChosenOnlyWhereTheClickOpenedIt) {
  using vellumgrid::actions::calendly::Place;
  using vellumgrid::actions::calendly::TextMatch;
  // Row r1 is the decoy: it holds a hidden menu and a shown one, each with its own Remove. The
  // button that counts as clicked is in r2, so m1 and m2 must not be chosen.
  const std::string rows =
      "<table><tr id=r1><td>jim</td><td><div role=menu hidden><div role=menuitem id=m1>Remove</div></div>"
      "<div role=menu><div role=menuitem id=m2>Remove</div></div></td></tr>"
      "<tr id=r2><td>bob</td><td><button id=opener OPENER>x</button></td></tr></table>";
  const std::string options = "<div role=option id=o1><div>Admin</div><div>Can manage members</div></div>"
                              "<div role=option id=o2><div>User</div></div>";
  struct Case {
    const char* name;
    std::string markup;
    Place::Kind kind;
    // The scope is a CSS selector for the element the search starts from: the member's row for a
    // menu, the dialog for a picker.
    std::string scope, label;
    TextMatch match;
    std::string expected;
  } cases[] = {
      {"the menu the button names, not another row's open menu",
       rows + "<div role=menu id=named><div role=menuitem id=m3>Remove</div></div>"
              "<div role=menu><div role=menuitem id=m4>Remove</div></div>",
       Place::menu, "#r2", "Remove", TextMatch::item, "m3"},
      {"else the shown menus outside other rows",
       rows + "<div role=menu hidden><div role=menuitem id=m3>Remove</div></div>"
              "<div data-radix-popper-content-wrapper data-opens hidden><div role=menuitem id=m4>Remove</div></div>",
       Place::menu, "#r2", "Remove", TextMatch::item, "m4"},
      {"the listbox the picker names, whatever its id",
       "<div id=dialog><button id=opener role=combobox OPENER>User</button>"
       "<div role=option id=o0>Admin</div></div><div role=listbox id=named>" + options + "</div>",
       Place::picker, "#dialog", "Admin", TextMatch::option, "o1"},
      {"a picker naming none: the dialog's own options",
       "<table><tr><td><div role=listbox style='display:none'><div role=option id=o9>Admin</div></div></td></tr>"
       "</table><div id=dialog><button id=opener role=combobox>User</button><div role=listbox>" + options +
           "</div></div>",
       Place::picker, "#dialog", "Admin", TextMatch::option, "o1"},
  };
  for (const auto& c : cases) {
    std::string markup = c.markup;
    // In the second menu case no element has the id "named", so the reference leads nowhere and
    // the search has to fall back to the shown menus.
    const std::string controls = c.kind == Place::picker && c.name[0] == 'a' ? "" : "aria-controls=named";
    // The search is case-sensitive, so it passes over id=opener and finds the capital placeholder,
    // whose length is 6. Markup without the placeholder is staged as written, which leaves the
    // last picker naming no listbox.
    if (auto at = markup.find("OPENER"); at != std::string::npos) markup.replace(at, 6, controls);
    stage(markup);
    Place place{c.kind, driver().find_element(By::css_selector, c.scope),
                driver().find_element(By::css_selector, "#opener"), "tr"};
    if (c.kind == Place::menu) {
      // The button's click: what the page shows is noted first, then the layer it opens
      // (data-opens) is shown.
      vellumgrid::common::browser::mark_shown(driver(), vellumgrid::common::browser::MENU_MARK, place.scope,
                                              place.opener, "tr");
      // Only the second case has a data-opens layer. Showing it after the marking makes m4 newly
      // shown, while the menu in r1 was already there. Swapping the two steps would lose that
      // difference.
      driver().execute_script("for (const e of document.querySelectorAll('[data-opens]')) e.hidden = false;",
                              json::array());
      // This has to be the same mark that was just written to the page. Picker cases skip the
      // block and leave the field at its default.
      place.mark = vellumgrid::common::browser::MENU_MARK;
    }
    // One selector serves all cases and matches the decoys too, so the right answer depends on the
    // place and not on the selector.
    const auto choice = vellumgrid::actions::calendly::choose_control(
        driver(), place, "[role='menuitem'], [role='option'], [role='listbox'] button", c.label, c.match);
    EXPECT_EQ(choice.count > 1 ? "several" : id_of(choice.element), c.expected) << c.name;
  }
}

  // Ids are joined in the order the rows were returned, so "r1,r2" checks the order as well as the
  // number of matches. An empty result gives "-".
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
    // An empty selector means the plan gave none, so the lookup goes by the Email header or,
    // lacking that, by the row's only address. In the third case r1 holds two addresses and so
    // counts for neither.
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
    // The header row is passed in as well. It has no id, so matching it by mistake would add a "?"
    // to the result.
    EXPECT_EQ(ids_of(cal::_find_user_rows(driver(), all("tr"), "bob@example.com", c.cell_selector)), c.expected)
        << c.name;
  }

  // A re-render leaves the old references stale: they are skipped, fresh rows still match.
  stage("<table><tr id=r0><td>bob@example.com</td></tr></table>");
  // These references must be taken before the next stage call, which removes r0 from the page. The
  // list then holds a stale r0 and a fresh r3 with the same address.
  auto rows = all("tr");
  stage("<table><tr id=r3><td>bob@example.com</td></tr></table>");
  rows.push_back(all("tr").at(0));
  EXPECT_EQ(ids_of(cal::_find_user_rows(driver(), rows, "bob@example.com")), "r3");
  // A selector the page rejects is a plan fault, not a missing row.
  EXPECT_THROW(cal::_find_user_rows(driver(), all("tr"), "bob@example.com", "td["),
               vellumgrid::actions::calendly::BadCellSelector);
}

TEST_F(CalendlyHelpers, WaitForUserRow) {
  // The table starts empty, and its id lets the timer below fill it in later.
  stage("<table id=t></table>");
  // A time-out of 0 queries nothing, so even a selector the browser rejects gives none.
  EXPECT_TRUE(cal::_wait_for_user_row(driver(), "tr[", "bob@example.com", 0).empty());
  // With time left the query does run, and the rejected selector is raised at once instead of
  // being waited out as a missing row.
  EXPECT_THROW(cal::_wait_for_user_row(driver(), "tr[", "bob@example.com", 5), browser::InvalidSelectorError);

  // A row that renders later (0.3 s real, 6 s on the test clock) is found by the next poll.
  driver().execute_script(
      "setTimeout(() => { document.getElementById('t').innerHTML ="
      " '<tr id=late><td>bob@example.com</td></tr>'; }, 300);");
  // The script only sets a timer and returns, so the wait begins while the table is still empty.
  // The parser puts the new row in a tbody, which the descendant selector "#t tr" allows for.
  EXPECT_EQ(ids_of(cal::_wait_for_user_row(driver(), "#t tr", "bob@example.com", 30)), "late");
  // The late row is still on the page but has another address, so the wait runs out and returns an
  // empty list without throwing.
  EXPECT_TRUE(cal::_wait_for_user_row(driver(), "#t tr", "carol@example.com", 1).empty());
}

}  // namespace
