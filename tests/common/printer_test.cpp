/*
 * Checks that printed text goes to the innermost live CapturePrinter, or to the real standard
 * output when there is none. A capture takes over when constructed and hands back to the one
 * before it when destroyed, so scope decides where lines land.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/printer.hpp"

using namespace vellumgrid::common;

TEST(Printer, CaptureCollectsLinesAndPrompts) {
  CapturePrinter cap;
  print_line("first — line");
  print_text("Prompt: ");
  print_line("answer");
  print_line();
  print_err_line("ERROR: bad");
  print_text("partial");
  EXPECT_EQ(cap.text(), "first — line\nPrompt: answer\n\nERROR: bad\npartial");
  // Only text ended by a newline counts as a line: "partial" is left out, while the bare
  // print_line() stays as an empty entry.
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"first — line", "Prompt: answer", "", "ERROR: bad"}));
  cap.clear();
  EXPECT_EQ(cap.text(), "");
}

TEST(Printer, NestedCaptureTakesOverAndGivesBack) {
  CapturePrinter outer;
  print_line("a");
  {
    CapturePrinter inner;
    print_line("b");
    EXPECT_EQ(inner.text(), "b\n");
  }
  print_line("c");
  EXPECT_EQ(outer.text(), "a\nc\n");
}

TEST(Printer, LinesFromManyThreadsStayWhole) {
  CapturePrinter cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      const std::string line(200, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) print_line(line);
    });
  for (auto& th : ts) th.join();
  const auto lines = cap.lines();
  // 8 threads times 200 lines. A line mixed from two threads would not equal its first letter
  // repeated 200 times.
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) EXPECT_EQ(l, std::string(200, l[0]));
}

TEST(Printer, RealOutputGoesToStdoutInOrder) {
  // Without a capture the lines reach the real standard output, flushed.
  testing::internal::CaptureStdout();
  print_text("x ");
  print_line("y");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "x y\n");
}
