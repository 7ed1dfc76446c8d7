#include <gtest/gtest.h>

#include "support/web/browser_test.hpp"

namespace vellumgrid::common::browser {
namespace {

using testsupport::BrowserTest;

TEST_F(BrowserTest, ReadsPageAndElements) {
  driver().get(url("/browser/basic.html"));
  EXPECT_EQ(driver().title(), "Basic");
  EXPECT_EQ(driver().current_url(), url("/browser/basic.html"));
  auto h = driver().find_element(By::css_selector, "#greeting");
  EXPECT_EQ(h.text(), "Hello, fixture");
}

}  // namespace
}  // namespace vellumgrid::common::browser
