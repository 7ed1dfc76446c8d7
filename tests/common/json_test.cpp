/*
 * Pins the JSON text helpers to exact results: py_dumps and py_round must match Python's
 * json.dumps and round(), js_literal must quote awkward text, and try_parse_json must reject bad
 * text quietly. The first two run through tables whose rows are named in the failure message.
 * Expected text is compared whole, so one changed separator, escape or float digit fails a row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json.hpp"

using namespace vellumgrid::common;

namespace {

struct DumpCase {
  const char* name;
  json value;
  const char* expected;  // what Python's json.dumps writes
};

TEST(PyDumps, MatchesPythonDefaults) {
  const double inf = std::numeric_limits<double>::infinity();
  // The key z goes into c before a, so a writer that sorted keys would fail the first row.
  json nested = json::object();
  nested["a"] = 1;
  nested["b"] = json::array({1, 2.5, nullptr, true, false});
  nested["c"] = json::object();
  nested["c"]["z"] = "x";
  nested["c"]["a"] = json::object();
  nested["d"] = json::array();

  // The control-character string passes its length, 15, because the embedded zero byte would
  // otherwise end it after "ctl". The invalid UTF-8 literal is split in two so that b is not read
  // as a further hex digit of \xff.
  const DumpCase cases[] = {
      {"nested record keeps key order", nested,
       R"({"a": 1, "b": [1, 2.5, null, true, false], "c": {"z": "x", "a": {}}, "d": []})"},
      {"non-ASCII as lower-case escapes", "héllo wörld — “quotes”",
       R"("h\u00e9llo w\u00f6rld \u2014 \u201cquotes\u201d")"},
      {"beyond the BMP as surrogate pairs", "😀 𝄞", R"("\ud83d\ude00 \ud834\udd1e")"},
      {"control characters", std::string("ctl\x00\x01\x1f\x7f\"\\/\b\f\n\r\t", 15),
       R"("ctl\u0000\u0001\u001f\u007f\"\\/\b\f\n\r\t")"},
      {"floats", json::array({1.0, 1e16, 1e-7, 0.1, 1e15, 123456789012345678.0, 0.0001, 0.00001, -0.0, 1.5e300,
                              5e-324, 2.5, 100.0, 1234567.125, 0.30000000000000004}),
       "[1.0, 1e+16, 1e-07, 0.1, 1000000000000000.0, 1.2345678901234568e+17, 0.0001, 1e-05, -0.0, 1.5e+300, "
       "5e-324, 2.5, 100.0, 1234567.125, 0.30000000000000004]"},
      {"non-finite floats", json::array({std::nan(""), inf, -inf}), "[NaN, Infinity, -Infinity]"},
      {"integer limits", json::array({INT64_MAX, INT64_MIN, UINT64_MAX}),
       "[9223372036854775807, -9223372036854775808, 18446744073709551615]"},
      {"empty containers and scalars", json::array({json::object(), json::array(), "", 0, -1}),
       R"([{}, [], "", 0, -1])"},
      {"invalid UTF-8 is replaced", std::string("a\xff" "b"), R"("a\ufffdb")"},
      {"unicode keys", json::object({{"ключ", "é"}}), R"({"\u043a\u043b\u044e\u0447": "\u00e9"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_dumps(c.value), c.expected) << c.name;
}

TEST(PyRound, MatchesPythonRound) {
  struct Case {
    double x;
    // Negative counts round left of the decimal point: 150 at -2 is a tie between 100 and 200 and
    // goes to 200, the even hundred, while 50 goes to 0.
    int ndigits;
    double expected;
  };
  // Python's round() on the exact binary value, ties to even.
  const Case cases[] = {
      {2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.5, 0, 2.0},       {3.5, 0, 4.0},
      {-2.5, 0, -2.0},  {0.05, 1, 0.1},   {0.15, 1, 0.1},   {0.25, 1, 0.2},      {0.35, 1, 0.3},
      {1.45, 1, 1.4},   {0.95, 1, 0.9},   {99.96, 1, 100.0}, {12.3456789, 1, 12.3}, {123.456, -1, 120.0},
      {150.0, -2, 200.0}, {50.0, -2, 0.0}, {51.0, -2, 100.0}, {1e300, 2, 1e300},
  };
  for (const auto& c : cases) EXPECT_EQ(py_round(c.x, c.ndigits), c.expected) << c.x << " " << c.ndigits;
  // The sign needs its own check, since -0.0 == 0.0 would let a lost sign pass an equality test.
  EXPECT_TRUE(std::signbit(py_round(-0.04, 1)));
  EXPECT_EQ(py_dumps(py_round(-0.04, 1)), "-0.0");
  // NaN is unequal to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 1)));
}

TEST(JsLiteral, QuotesHostileText) {
  EXPECT_EQ(js_literal("it's \"x\" \\ </script>\n$`"), R"("it's \"x\" \\ </script>\n$`")");
  // The literal reads back as the same text.
  const std::string hostile = "a\"b'c\\d\ne\u2028f";
  EXPECT_EQ(json::parse(js_literal(hostile)).get<std::string>(), hostile);
}

TEST(TryParseJson, ValidAndInvalid) {
  auto v = try_parse_json(R"({"b": 1, "a": [true]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->begin().key(), "b");  // order kept
  // Bad text gives an empty result, not an exception. NaN is refused too, although py_dumps writes
  // it, so output holding non-finite floats does not read back here.
  EXPECT_FALSE(try_parse_json(""));
  EXPECT_FALSE(try_parse_json("{\"a\": }"));
  EXPECT_FALSE(try_parse_json("[1, 2"));
  EXPECT_FALSE(try_parse_json("NaN"));
}

}  // namespace
