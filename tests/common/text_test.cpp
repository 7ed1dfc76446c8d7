#include <gtest/gtest.h>

#include "common/text.hpp"

using namespace vellumgrid::common;

namespace {

TEST(UnicodeLower, MatchesPythonStrLower) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Hello WORLD 123", "hello world 123"},
      {"ÀÉÎ ÖÜ Ñ", "àéî öü ñ"},
      {"İstanbul", "i\u0307stanbul"},                  // one letter becomes two
      {"\u2126\u212a\u212b", "\u03c9k\u00e5"},          // ohm, kelvin, angstrom signs
      {"ẞ straße", "ß straße"},                          // capital sharp s; ß stays
      {"ǅ Ǆ ǈ", "ǆ ǆ ǉ"},                                // title-case digraphs
      {"\U00010400\U0001E900", "\U00010428\U0001E922"},  // beyond the BMP
      // Final sigma: at the end of a word only.
      {"ΟΔΟΣ ΟΔΟΣ.", "οδος οδος."},
      {"Σ", "σ"},
      {"ΑΣΑ", "ασα"},
      {"Α'Σ", "α'ς"},               // apostrophe is skipped when looking back
      {"\u0391\u03a3\u0301 ok", "\u03b1\u03c2\u0301 ok"},  // so is a combining accent
      {"A\u00adΣ", "a\u00adς"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
  // Bytes that are not UTF-8 pass through untouched.
  EXPECT_EQ(unicode_lower(std::string("A\xff\xc3Z", 4)), std::string("a\xff\xc3z", 4));
}

TEST(PyStrip, UsesPythonWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  plain  ", "plain"},
      {"\t\n\v\f\r x y \r\n", "x y"},
      {"\u00a0\u2003 x\u3000y\u3000\u2028", "x\u3000y"},
      {"\x1c\x1f\u0085mid\u202f\u205f", "mid"},
      {"\u200bzero-width stays\u200b", "\u200bzero-width stays\u200b"},  // not white space to Python
      {" \u00a0 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(py_strip(c.in), c.out) << c.in;
}

TEST(PySplit, SplitsOnWhiteSpaceRuns) {
  EXPECT_EQ(py_split("\u00a0a\u2028b\x1c" "c  d\u0085"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(py_split("  one  "), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(py_split(" \t\n").empty());
  EXPECT_TRUE(py_split("").empty());
}

TEST(ContainsCi, ComparesLowerCasedText) {
  EXPECT_TRUE(contains_ci("Remove USER from Workspace", "user FROM"));
  EXPECT_TRUE(contains_ci("ÅNGSTRÖM", "ångström"));
  EXPECT_TRUE(contains_ci("\u212aelvin", "kel"));
  EXPECT_TRUE(contains_ci("anything", ""));
  EXPECT_FALSE(contains_ci("abc", "abd"));
}

TEST(CharacterClasses, FollowUnicodeCategories) {
  struct Case {
    char32_t cp;
    bool letter_or_mark, digit, format;
  };
  const Case cases[] = {
      {U'a', true, false, false},      {U'\u00e9', true, false, false},  // é
      {U'\u0301', true, false, false},  // combining acute accent
      {U'\u0915', true, false, false},  {U'\u093f', true, false, false},  // Devanagari ka and vowel sign i
      {U'\u4e2d', true, false, false},  {U'7', false, true, false},
      {U'\u0663', false, true, false},  // Arabic-Indic three
      {U'\u00b2', false, false, false},  // superscript two is no decimal digit
      {U'-', false, false, false},      {U'\'', false, false, false},   {U'\u2019', false, false, false},
      {U'\u00a0', false, false, false},
      {U'\u200b', false, false, true},  {U'\u200d', false, false, true},  {U'\u2060', false, false, true},
      {U'\u00ad', false, false, true},  {U'\ufeff', false, false, true},  {U'\U000E0041', false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_letter_or_mark(c.cp), c.letter_or_mark) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_decimal_digit(c.cp), c.digit) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_format_char(c.cp), c.format) << std::hex << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
