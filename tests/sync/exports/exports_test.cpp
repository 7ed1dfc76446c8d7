// The export modules: real headless Chromium reading fixture admin pages, and the CSV
// and clean-up helpers on their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "common/printer.hpp"
#include "support/web/browser_test.hpp"
#include "sync/calendly/export.hpp"
#include "sync/chatgpt/export.hpp"
#include "sync/exportkit/exportkit.hpp"
#include "sync/linear/export.hpp"

namespace vellumgrid::sync {
namespace {

namespace fs = std::filesystem;
using common::json;
using testsupport::BrowserTest;

// Runs the exporters in headless Chromium against fixture pages and checks what an export leaves
// behind: the CSV file, one JSON record in the app's log and one printed line. The fixture points
// the program's home at a temporary directory first, and the path functions are called afterwards,
// so they resolve there. A table of cases drives the successful exports; a page without a users
// table covers failure. Address lookup, CSV quoting and clean-up need no browser and run as plain
// tests.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads one JSON value per line. A missing file gives an empty vector, so callers assert the size
// before they index; a line that is not JSON throws.
std::vector<json> records(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// Cleared before and after each browser test, so an address from the developer's shell or from an
// earlier test cannot decide which page is opened. An exporter with its own address variable needs
// an entry here.
const char* const kAddressVariables[] = {"VELLUMGRID_CALENDLY_ADMIN_USERS_URL", "VELLUMGRID_CHATGPT_ADMIN_URL",
                                         "VELLUMGRID_LINEAR_MEMBERS_URL"};

class ExportTest : public BrowserTest {
protected:
  void SetUp() override {
    BrowserTest::SetUp();
    // Kept as an optional so that TearDown can tell a variable that was unset from one set to an
    // empty string, and put back the same state.
    saved_home_ = common::get_env("VELLUMGRID_HOME_DIR");
    common::set_env("VELLUMGRID_HOME_DIR", (temp_dir() / "home").string());
    // Has to come after the variable changes: config() must pick up the temporary home, which the
    // export directories are compared with below.
    common::reset_config_for_tests();
    for (const char* v : kAddressVariables) common::unset_env(v);
    use_scaled_clock(0.05);
  }
  void TearDown() override {
    for (const char* v : kAddressVariables) common::unset_env(v);
    if (saved_home_)
      common::set_env("VELLUMGRID_HOME_DIR", *saved_home_);
    else
      common::unset_env("VELLUMGRID_HOME_DIR");
    common::reset_config_for_tests();
    BrowserTest::TearDown();
  }
  std::optional<std::string> saved_home_;
};

// One exporter and what it should produce. The directories and logs are held as functions, not
// paths, because their values depend on the home that SetUp chooses.
struct PageCase {
  const char* app;
  const char* variable;
  const char* page;
  std::string (*export_fn)(common::browser::Session&);
  fs::path (*download_dir)();
  fs::path (*export_log)();
  const char* csv;
  // Data rows without the header: the calendly CSV has five lines and four users.
  int users;
};

TEST_F(ExportTest, EachModuleWritesTheUsersTableAsCsvAndLogsIt) {
  const PageCase cases[] = {
      {"calendly", "VELLUMGRID_CALENDLY_ADMIN_USERS_URL", "/sync/calendly/users.html", &calendly::export_calendly_users,
       &calendly::CALENDLY_DOWNLOAD_DIR, &calendly::EXPORT_LOG_PATH,
       "Name,Email,Role,Status\r\n"
       "\"Ann \"\"Q\"\" O'Neil, Jr.\",ann@example.test,Owner,Active\r\n"
       "Zo\xc3\xab \xe2\x80\x93 M\xc3\xbcller,zoe@example.test,Admin,Active\r\n"
       "Bob Smith,bob@example.test,User,Invited\r\n"
       "\"=SUM(1,2)\",eve@example.test,User,Active\r\n",
       4},
      // Built by a script after the page loaded, header cells in the first row.
      {"chatgpt", "VELLUMGRID_CHATGPT_ADMIN_URL", "/sync/chatgpt/members.html", &chatgpt::export_chatgpt_users,
       &chatgpt::CHATGPT_DOWNLOAD_DIR, &chatgpt::EXPORT_LOG_PATH,
       "Name,Email address,Role,Date added\r\n"
       "Dana Lee,dana@example.test,Owner,\"Jan 3, 2026\"\r\n"
       "Li Wei,li.wei@example.test,Member,\"Feb 14, 2026\"\r\n"
       "\"Sam \"\"Sammy\"\" Roe\",sam@example.test,Member,\"Mar 1, 2026\"\r\n",
       3},
      {"linear", "VELLUMGRID_LINEAR_MEMBERS_URL", "/sync/linear/members.html", &linear::export_linear_users,
       &linear::LINEAR_DOWNLOAD_DIR, &linear::EXPORT_LOG_PATH,
       "Name,E-mail,Role,Teams\r\n"
       "Kai Nakamura,kai@example.test,Admin,\"Core, Infra\"\r\n"
       "Priya Patel,priya@example.test,Member,Core\r\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    common::set_env(c.variable, url(c.page));
    common::CapturePrinter out;
    const std::string path = c.export_fn(driver());
    ASSERT_FALSE(path.empty()) << out.text();
    EXPECT_EQ(fs::path(path).parent_path(), c.download_dir());
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(std::string(c.app) + "_users_\\d{8}_\\d{6}\\.csv")))
        << path;
    EXPECT_EQ(read(path), c.csv);
    EXPECT_EQ(c.download_dir(), common::config().VELLUMGRID_HOME_DIR / "exports" / c.app);
    const auto log = records(c.export_log());
    // Each app has a log of its own: the second and third cases still find one record though
    // earlier exports have logged theirs.
    ASSERT_EQ(log.size(), 1u);
    std::vector<std::string> keys;
    // Collected in the order the object yields them, so the comparison fixes the order of the
    // fields as well as their names.
    for (const auto& [k, v] : log[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "app", "status", "csv_path", "csv_size_bytes", "user_count"}));
    EXPECT_EQ(log[0]["status"], "success");
    EXPECT_EQ(log[0]["csv_path"], path);
    EXPECT_EQ(log[0]["csv_size_bytes"], std::string(c.csv).size());
    EXPECT_EQ(log[0]["user_count"], c.users);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"  Exported " + std::to_string(c.users) + " " +
                                                     (std::string(c.app) == "chatgpt" ? "ChatGPT"
                                                      : std::string(c.app) == "linear" ? "Linear"
                                                                                        : "Calendly") +
                                                     " users to " + path}));
  }
}

TEST_F(ExportTest, PageWithoutAUsersTableIsAFailedExport) {
  common::set_env("VELLUMGRID_LINEAR_MEMBERS_URL", url("/sync/signin.html"));
  common::CapturePrinter out;
  EXPECT_EQ(linear::export_linear_users(driver()), "");
  const auto log = records(linear::EXPORT_LOG_PATH());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["status"], "failed");
  EXPECT_EQ(log[0]["error"], "No users table on the Linear admin page (" + url("/sync/signin.html") +
                                 "); is the browser signed in?");
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"  x Linear export failed: " + log[0]["error"].get<std::string>()}));
  const fs::path dir = linear::LINEAR_DOWNLOAD_DIR();
  // The export may or may not have created the directory before it failed, but no CSV may be left
  // in it.
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
}

TEST(ExportAddresses, ConstantsUnlessAVariableNamesAnother) {
  // Without the fixture nothing else clears this variable, so the test unsets it at both ends.
  common::unset_env("VELLUMGRID_CHATGPT_ADMIN_URL");
  EXPECT_EQ(chatgpt::CHATGPT_ADMIN_URL(), chatgpt::CHATGPT_ADMIN_URL_DEFAULT);
  common::set_env("VELLUMGRID_CHATGPT_ADMIN_URL", "   ");
  EXPECT_EQ(chatgpt::CHATGPT_ADMIN_URL(), chatgpt::CHATGPT_ADMIN_URL_DEFAULT);
  common::set_env("VELLUMGRID_CHATGPT_ADMIN_URL", " http://127.0.0.1:1/members ");
  EXPECT_EQ(chatgpt::CHATGPT_ADMIN_URL(), "http://127.0.0.1:1/members");
  common::unset_env("VELLUMGRID_CHATGPT_ADMIN_URL");
}

TEST(CsvRecord, QuotesOnlyWhereNeeded) {
  using exportkit::csv_record;
  EXPECT_EQ(csv_record({}), "\r\n");
  EXPECT_EQ(csv_record({"a", "", "b c"}), "a,,b c\r\n");
  // One field for each cause of quoting: comma, quote (doubled inside), line feed, carriage
  // return, leading blank, trailing blank.
  EXPECT_EQ(csv_record({"x,y", "say \"hi\"", "two\nlines", "cr\rx", " lead", "trail "}),
            "\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\rx\",\" lead\",\"trail \"\r\n");
}

TEST(CleanupOldCsvs, KeepsTheNewestFiveOfTheApp) {
  testsupport::TempDir dir("vg-cleanup");
  // Explicit times one minute apart, since files written this quickly could share a timestamp.
  // Names and times rise together, so files 0 and 1 are the oldest and the two that go.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(10);
  for (int i = 0; i < 7; ++i) {
    const fs::path p = dir / ("linear_users_2030010" + std::to_string(i) + "_000000.csv");
    // The temporary stream closes at the end of the statement, before the time is set; a later
    // flush would overwrite it.
    std::ofstream(p) << i;
    fs::last_write_time(p, base + std::chrono::minutes(i));
  }
  for (const char* other : {"calendly_users_1.csv", "linear_users_x.txt", "notes.csv"}) std::ofstream(dir / other) << "keep";
  // Has a matching name but is a directory. It must survive and not take one of the five places,
  // or file 2 would go too.
  fs::create_directory(dir / "linear_users_dir.csv");
  exportkit::cleanup_old_csvs(dir.path(), "linear");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"calendly_users_1.csv", "linear_users_20300102_000000.csv",
                                            "linear_users_20300103_000000.csv", "linear_users_20300104_000000.csv",
                                            "linear_users_20300105_000000.csv", "linear_users_20300106_000000.csv",
                                            "linear_users_dir.csv", "linear_users_x.txt", "notes.csv"}));
  exportkit::cleanup_old_csvs(dir / "missing", "linear");  // no directory: nothing to do
}

}  // namespace
}  // namespace vellumgrid::sync
