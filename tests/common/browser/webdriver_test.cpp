// The WebDriver client against real Chromium and the loopback fixture server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "common/clock.hpp"
#include "support/web/browser_test.hpp"

namespace vellumgrid::common::browser {
namespace {

using testsupport::BrowserTest;
using testsupport::RecordedRequest;
using testsupport::Reply;
namespace fs = std::filesystem;

// Element lookups, property reads and search strategies are all checked against one static page,
// so nothing here has to wait. The ASSERT on the list size guards the indexed reads after it: with
// fewer than three items, items[1] would be out of range.
TEST_F(BrowserTest, ReadsPageAndElements) {
  driver().get(url("/browser/basic.html"));
  EXPECT_EQ(driver().title(), "Basic");
  EXPECT_EQ(driver().current_url(), url("/browser/basic.html"));
  EXPECT_NE(driver().page_source().find("not shown"), std::string::npos);  // hidden text included

  auto h = driver().find_element(By::css_selector, "#greeting");
  EXPECT_EQ(h.text(), "Hello, fixture");
  EXPECT_EQ(h.tag_name(), "h1");
  EXPECT_EQ(h.get_attribute("class"), "headline big");
  EXPECT_EQ(h.get_attribute("data-kind"), "hello");
  // A missing attribute comes back as nullopt rather than an empty string, so a caller can tell
  // absent from present but empty.
  EXPECT_EQ(h.get_attribute("no-such-attribute"), std::nullopt);
  EXPECT_EQ(h.get_dom_attribute("data-kind"), "hello");
  EXPECT_EQ(h.get_property("id"), "greeting");
  EXPECT_TRUE(h.is_displayed());

  EXPECT_FALSE(driver().find_element(By::id, "hidden").is_displayed());
  EXPECT_EQ(driver().find_element(By::id, "hidden").text(), "");  // visible text only
  EXPECT_FALSE(driver().find_element(By::id, "off").is_enabled());
  EXPECT_TRUE(driver().find_element(By::id, "go").is_enabled());
  // A boolean attribute that is set reads as the string "true", whatever text the markup gives it.
  EXPECT_EQ(driver().find_element(By::id, "agree").get_attribute("checked"), "true");
  EXPECT_EQ(driver().find_element(By::name, "user name").get_attribute("value"), "start");  // name with a blank

  // Every strategy, in the page and inside an element.
  EXPECT_EQ(driver().find_elements(By::css_selector, "li.item").size(), 3u);
  EXPECT_EQ(driver().find_elements(By::xpath, "//li[@class='item']").size(), 3u);
  EXPECT_EQ(driver().find_elements(By::class_name, "item").size(), 3u);
  EXPECT_EQ(driver().find_elements(By::link_text, "Other page").size(), 1u);
  EXPECT_EQ(driver().find_elements(By::partial_link_text, "Other").size(), 1u);
  EXPECT_TRUE(driver().find_elements(By::css_selector, ".nothing").empty());
  auto list = driver().find_element(By::id, "list");
  auto items = list.find_elements(By::tag_name, "li");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].text(), "two");
  // XPath counts from 1, so li[3] is the third item. The leading dot starts the search at the list
  // element; a path starting with // would search the whole document even when called on an
  // element.
  EXPECT_EQ(list.find_element(By::xpath, "./li[3]").text(), "three");
  // The two handles come from separate lookups. They compare equal because they refer to the same
  // node: find_element gives the first match in document order, which is items[0].
  EXPECT_TRUE(items[0] == list.find_element(By::css_selector, "li"));
}

TEST_F(BrowserTest, ClearsTypesAndClicks) {
  driver().get(url("/browser/basic.html"));
  auto name = driver().find_element(By::id, "name");
  // send_keys types into whatever the field already holds, so without the clear any starting text
  // would end up in the value that the click shows.
  name.clear();
  // Quotes, an ampersand and angle brackets have to come out of the JSON transport and the page
  // exactly as typed; a missing escape on the way would change the text compared below.
  name.send_keys("Ada \"Lovelace\" & <co>");
  driver().find_element(By::id, "go").click();
  EXPECT_EQ(driver().find_element(By::id, "out").text(), "clicked Ada \"Lovelace\" & <co>");

  driver().find_element(By::id, "link").click();
  EXPECT_EQ(driver().title(), "Other");
}

// The /upload reply has to be registered before the form is sent. The blank in the file name and
// the non-ASCII and control bytes in the content show that both arrive unaltered, since the
// server's copy is compared byte for byte.
TEST_F(BrowserTest, SendKeysWithAFilePathUploadsTheFile) {
  server().on("POST", "/upload", [](const RecordedRequest&) { return Reply::html("<title>Uploaded</title>done"); });
  const fs::path csv = temp_dir() / "users export.csv";
  const std::string content = "email,role\nada@example.test,admin\n\xc3\xa9\x01\x02\n";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the browser is given its path.
  std::ofstream(csv, std::ios::binary) << content;

  driver().get(url("/browser/upload.html"));
  driver().find_element(By::css_selector, "input[type=\"file\"]").send_keys(csv.string());
  driver().find_element(By::id, "send").click();

  // The request is recorded on the server's side, so the test waits for it instead of counting on
  // the click to return after it. The ASSERTs here and below stop the test before uploads[0] or
  // files[0] is read from an empty list.
  ASSERT_TRUE(server().wait_for_request([](const RecordedRequest& r) { return r.path == "/upload"; }));
  auto uploads = server().requests_to("/upload");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].files.size(), 1u);
  EXPECT_EQ(uploads[0].files[0].field, "csv");
  EXPECT_EQ(uploads[0].files[0].filename, "users export.csv");
  EXPECT_EQ(uploads[0].files[0].content, content);
  EXPECT_EQ(uploads[0].form_value("note"), "from the fixture");
}

TEST_F(BrowserTest, HeadlessDownloadLandsInDownloadDir) {
  const std::string csv = "email\nada@example.test\n";
  server().on("GET", "/download/users.csv", [&](const RecordedRequest&) { return Reply::attachment("users.csv", csv); });
  driver().get(url("/browser/download.html"));
  driver().find_element(By::id, "download").click();

  const fs::path target = download_dir() / "users.csv";
  std::string got;
  // At most 800 rounds of 25 ms, about 20 s. The loop compares content, not existence: a file that
  // is missing reads as an empty string and a half-written one as a shorter string, so both just
  // lead to another round. If time runs out, the check below shows what was there.
  for (int i = 0; i < 800 && got != csv; ++i) {  // the download finishes on its own time
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(target, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(got, csv);
}

// Checks the frame of a PNG without decoding the picture. After the 8 signature bytes comes the
// first chunk: length at 8, type IHDR at 12, width at 16, height at 20, hence the minimum of 24
// bytes. The closing IEND chunk has no data, so its type sits 8 bytes before the end, followed by
// a 4-byte checksum. The sizes are filled in before that last check, so a cut file can set them
// and still give false.
bool is_png(const std::string& bytes, unsigned* width = nullptr, unsigned* height = nullptr) {
  static const std::string sig("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < 24 || bytes.compare(0, 8, sig) != 0 || bytes.compare(12, 4, "IHDR") != 0) return false;
  // PNG numbers are big-endian: bytes 00 00 05 00 give 5 * 256 = 1280. The cast to unsigned char
  // comes first because char may be signed, and a byte such as 0x80 would otherwise spread its
  // sign over the upper bits.
  auto be32 = [&](std::size_t at) {
    return (unsigned(static_cast<unsigned char>(bytes[at])) << 24) |
           (unsigned(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(bytes[at + 2])) << 8) | unsigned(static_cast<unsigned char>(bytes[at + 3]));
  };
  if (width) *width = be32(16);
  if (height) *height = be32(20);
  // The last chunk is IEND.
  return bytes.size() >= 12 && bytes.compare(bytes.size() - 8, 4, "IEND") == 0;
}

TEST_F(BrowserTest, ScreenshotIsAValidPng) {
  driver().get(url("/browser/basic.html"));
  unsigned w = 0, h = 0;
  EXPECT_TRUE(is_png(driver().screenshot_png(), &w, &h));
  // Lower bounds only, since the exact size depends on the browser window; they rule out an empty
  // or tiny picture.
  EXPECT_GT(w, 100u);
  EXPECT_GT(h, 100u);

  const fs::path file = temp_dir() / "shot.png";
  driver().save_screenshot(file);
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(is_png(std::string(std::istreambuf_iterator<char>(in), {})));
}

// Each W3C error arrives as its own type.
TEST_F(BrowserTest, ErrorsArriveTyped) {
  driver().get(url("/browser/interact.html"));
  // is_expected uses dynamic_cast on the caught exception, so it accepts the named type and types
  // derived from it. The case that removes the menu button stands last, because it changes the
  // page the other cases share.
  struct Case {
    const char* name;
    std::function<void()> act;
    std::function<bool(const std::exception&)> is_expected;
  };
  auto session = &driver();
  std::vector<Case> cases = {
      {"no such element", [&] { session->find_element(By::css_selector, "#missing"); },
       [](const std::exception& e) { return dynamic_cast<const NoSuchElementError*>(&e) != nullptr; }},
      {"invalid css", [&] { session->find_element(By::css_selector, "button[[["); },
       [](const std::exception& e) { return dynamic_cast<const InvalidSelectorError*>(&e) != nullptr; }},
      {"invalid xpath", [&] { session->find_elements(By::xpath, "//button[@id="); },
       [](const std::exception& e) { return dynamic_cast<const InvalidSelectorError*>(&e) != nullptr; }},
      {"click intercepted", [&] { session->find_element(By::id, "covered").click(); },
       [](const std::exception& e) { return dynamic_cast<const ElementClickInterceptedError*>(&e) != nullptr; }},
      {"not interactable", [&] { session->find_element(By::id, "hidden-button").click(); },
       [](const std::exception& e) { return dynamic_cast<const ElementNotInteractableError*>(&e) != nullptr; }},
      {"javascript error", [&] { session->execute_script("throw new Error('boom');"); },
       [](const std::exception& e) { return dynamic_cast<const JavascriptError*>(&e) != nullptr; }},
      {"stale element",
       [&] {
         // The handle outlives its node: the script gets the same element through to_json and
         // removes it, so the next command on the handle refers to a node no longer in the
         // document.
         auto e = session->find_element(By::id, "menu-button");
         session->execute_script("arguments[0].remove();", json::array({e.to_json()}));
         e.text();
       },
       [](const std::exception& e) { return dynamic_cast<const StaleElementReferenceError*>(&e) != nullptr; }},
  };
  // The catch takes the common base type, so a wrong WebDriver error is reported with its code and
  // the loop goes on to the next case. An act that throws nothing reaches ADD_FAILURE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.act();
      ADD_FAILURE() << "no error";
    } catch (const WebDriverError& e) {
      EXPECT_TRUE(c.is_expected(e)) << "got " << e.code() << ": " << e.what();
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
  // A stale element after reloading the page, too.
  auto old = driver().find_element(By::id, "search");
  // The same address gives a new document. It holds an equal-looking element, but the old handle
  // must not be quietly matched to it.
  driver().get(url("/browser/interact.html"));
  EXPECT_THROW(old.click(), StaleElementReferenceError);
}

TEST_F(BrowserTest, ScriptsTakeAndGiveElements) {
  driver().get(url("/browser/basic.html"));
  auto items = driver().find_elements(By::css_selector, "li.item");
  ASSERT_EQ(items.size(), 3u);

  // Three kinds of argument in one call: an element reference, a string and an object. The result
  // is "three" from the element, the string as it was, and 5 from n. The quotes in the string
  // would break the script if it were pasted into the source unescaped.
  json r = driver().execute_script("return arguments[0].textContent + '|' + arguments[1] + '|' + arguments[2].n;",
                                   json::array({items[2].to_json(), "x'\"y", json{{"n", 5}}}));
  EXPECT_EQ(r, "three|x'\"y|5");

  json one = driver().execute_script("return document.getElementById('greeting');");
  ASSERT_TRUE(driver().is_element(one));
  EXPECT_EQ(driver().as_element(one).text(), "Hello, fixture");

  // Element references have to be recognised inside objects and arrays too, next to plain numbers
  // and null.
  json many = driver().execute_script(
      "return {rows: Array.from(document.querySelectorAll('li')), count: 3, none: null};");
  ASSERT_TRUE(many["rows"].is_array());
  ASSERT_EQ(many["rows"].size(), 3u);
  EXPECT_EQ(driver().as_element(many["rows"][1]).text(), "two");
  EXPECT_TRUE(driver().as_element(many["rows"][0]) == items[0]);
  EXPECT_EQ(many["count"], 3);
  EXPECT_TRUE(many["none"].is_null());
  EXPECT_FALSE(driver().is_element(many["count"]));
  // JSON has no undefined, so a script without a result gives null.
  EXPECT_TRUE(driver().execute_script("return undefined;").is_null());
}

TEST_F(BrowserTest, HoverAndClickOpensAMenuThatOpensOnPointerDown) {
  driver().get(url("/browser/interact.html"));
  driver().hover_and_click(driver().find_element(By::id, "menu-button"));
  // The page adds each event to one line of text, so the order of the words shows that the pointer
  // moved over the button before it was pressed.
  EXPECT_EQ(driver().find_element(By::id, "events").text(), "hover down click");
  auto item = driver().find_element(By::id, "menu-item");
  EXPECT_TRUE(item.is_displayed());
  driver().hover_and_click(item);
  // The log is not reset between clicks; the second one adds just "item".
  EXPECT_EQ(driver().find_element(By::id, "events").text(), "hover down click item");
}

TEST_F(BrowserTest, WaitsFindWhatArrivesLater) {
  // Long enough that the first look still comes before the element on a busy machine.
  driver().get(url("/browser/dynamic.html?delay=2000"));
  // A plain lookup does not wait: it throws at once for an element that is still to come, while
  // the wait on the next line finds the same one.
  EXPECT_THROW(driver().find_element(By::id, "late"), NoSuchElementError);
  EXPECT_EQ(driver().wait_for_present(By::id, "late", 10).text(), "arrived");
  EXPECT_EQ(driver().wait_for_all_present(By::css_selector, ".row", 10).size(), 2u);
  driver().get(url("/browser/dynamic.html?delay=300"));
  EXPECT_TRUE(driver().wait_for_clickable(By::id, "later", 10).is_enabled());
}

TEST_F(BrowserTest, WaitsTimeOutAfterTheirLimit) {
  auto& scaled = use_scaled_clock(0.1);  // 3 s of clock time take 0.3 s
  // The delay is far beyond the 3 s limit, so the late elements cannot turn up while a case is
  // waiting.
  driver().get(url("/browser/dynamic.html?delay=600000"));
  struct Case {
    const char* name;
    std::function<void()> wait;
  };
  std::vector<Case> cases = {
      {"present", [&] { driver().wait_for_present(By::id, "late", 3); }},
      {"all present", [&] { driver().wait_for_all_present(By::css_selector, ".row", 3); }},
      {"clickable (disabled)", [&] { driver().wait_for_clickable(By::id, "later", 3); }},
      {"clickable (missing)", [&] { driver().wait_for_clickable(By::id, "nothing", 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double start = clock().monotonic();
    // The clock keeps one list of pauses for the whole test, so the count before the wait marks
    // where this case's own pauses begin.
    const auto pauses_before = scaled.pauses().size();
    EXPECT_THROW(c.wait(), TimeoutError);
    EXPECT_GE(clock().monotonic() - start, 3.0);
    // Polls every half second, and no more often than the limit allows (a slow
    // machine may spend part of the limit inside the browser calls).
    auto pauses = scaled.pauses();
    pauses.erase(pauses.begin(), pauses.begin() + static_cast<long>(pauses_before));
    // A limit of 3 s with half-second pauses leaves room for 3 / 0.5 = 6 of them.
    EXPECT_LE(pauses.size(), 6u);
    for (double p : pauses) EXPECT_DOUBLE_EQ(p, 0.5);
  }
}

TEST_F(BrowserTest, AnInvalidSelectorEndsAWaitAtOnce) {
  auto& scaled = use_scaled_clock(0.02);
  driver().get(url("/browser/basic.html"));
  // A broken selector cannot start to match later, so the wait has to pass the error on instead of
  // treating it as an element not there yet. The empty list of pauses shows that it ended on the
  // first look.
  EXPECT_THROW(driver().wait_for_present(By::css_selector, "a[[", 30), InvalidSelectorError);
  EXPECT_TRUE(scaled.pauses().empty());
}

}  // namespace
}  // namespace vellumgrid::common::browser
