// Parsing of the setup selection answer, the menu-bar step and the text form of values.
#include <gtest/gtest.h>

#include <stdexcept>

#include "agentctl/agentctl.hpp"
#include "common/printer.hpp"

namespace ac = vellumgrid::agentctl;
using Kind = ac::Selection::Kind;
using vellumgrid::common::json;

namespace {

// Indices are zero-based positions while the answers are typed one-based, so "2,1" is expected as
// {1, 0}. The list is empty for every kind except Chosen.
struct SelectionCase {
  const char* answer;
  Kind kind;
  std::vector<std::size_t> indices;
};

TEST(Selection, AnswersForThreeListedConnections) {
  // Numbers outside 1 to 3 are dropped as long as one good number remains: "3,0,-1,4" leaves only
  // index 2. With none left the kind is NoneValid, and the 26-digit number counts as out of range,
  // not as malformed. One piece that is no whole number spoils the entire answer, so "1,x" does
  // not select the first connection. Order and duplicates are kept.
  const SelectionCase cases[] = {
      {"", Kind::All, {}},
      {"   ", Kind::All, {}},
      {"all", Kind::All, {}},
      {"  ALL ", Kind::All, {}},
      {"2,1", Kind::Chosen, {1, 0}},
      {" 2 , 3 ", Kind::Chosen, {1, 2}},
      {"1,1", Kind::Chosen, {0, 0}},
      {"+2", Kind::Chosen, {1}},
      {"3,0,-1,4", Kind::Chosen, {2}},
      {"0", Kind::NoneValid, {}},
      {"5", Kind::NoneValid, {}},
      {"-1", Kind::NoneValid, {}},
      {"99999999999999999999999999", Kind::NoneValid, {}},
      {"1,x", Kind::Invalid, {}},
      {"1,3,", Kind::Invalid, {}},
      {",1", Kind::Invalid, {}},
      {"1,,3", Kind::Invalid, {}},
      {"1 3", Kind::Invalid, {}},
      {"1.5", Kind::Invalid, {}},
      {"-", Kind::Invalid, {}},
      {"allx", Kind::Invalid, {}},
      {"one", Kind::Invalid, {}},
  };
  for (const auto& c : cases) {
    const auto s = ac::parse_selection(c.answer, 3);
    EXPECT_EQ(s.kind, c.kind) << '"' << c.answer << '"';
    EXPECT_EQ(s.indices, c.indices) << '"' << c.answer << '"';
  }
}

TEST(TrayStep, InstalledNotInstalledAndFailing) {
  using vellumgrid::common::CapturePrinter;
  {
    CapturePrinter out;
    EXPECT_TRUE(ac::install_tray_step([] { return true; }));
    EXPECT_EQ(out.text(), "");
  }
  {
    CapturePrinter out;
    EXPECT_FALSE(ac::install_tray_step([] { return false; }));
    EXPECT_EQ(out.text(), "");
  }
  {
    CapturePrinter out;
    // An exception gives the same false as a refused install, but only the exception prints a
    // note, which ends with its what() text.
    EXPECT_FALSE(ac::install_tray_step([]() -> bool { throw std::runtime_error("no launchctl"); }));
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"", "Note: Could not auto-start menu bar app: no launchctl",
                                                     "  You can start it manually with: vellumgrid-tray"}));
  }
}

TEST(FieldText, DefaultsAndTextForms) {
  // Text forms follow Python, hence True and None. A key present with null is not missing, so "z"
  // gives "None" and not the fallback.
  const json record = {{"name", "Sales"}, {"n", 5}, {"f", 1.5}, {"t", true}, {"z", nullptr}, {"l", {1, 2}}};
  EXPECT_EQ(ac::field_text(record, "name", "unnamed"), "Sales");
  EXPECT_EQ(ac::field_text(record, "missing", "unnamed"), "unnamed");
  EXPECT_EQ(ac::field_text(record, "n", "?"), "5");
  EXPECT_EQ(ac::field_text(record, "f", "?"), "1.5");
  EXPECT_EQ(ac::field_text(record, "t", "?"), "True");
  EXPECT_EQ(ac::field_text(record, "z", "?"), "None");
  EXPECT_EQ(ac::field_text(record, "l", "?"), "[1, 2]");
}

}  // namespace
