// Every page script that the build embeds (cmake/PageScripts.cmake): it parses in the
// browser, and a line of it is named by the file and line it comes from, so a broken
// file names itself.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/browser/embedded_script.hpp"
#include "support/web/browser_test.hpp"

namespace vellumgrid::testsupport {
// Every folder's table of scripts (generated beside this test by its CMakeLists.txt).
std::vector<common::browser::EmbeddedScript> all_page_scripts();
}  // namespace vellumgrid::testsupport

namespace vellumgrid::common::browser {
namespace {

using testsupport::all_page_scripts;
using testsupport::BrowserTest;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The script is put into the page as the body of a function that is never called: it is
// compiled, nothing of it runs. A syntax error reaches the window's error handler with
// its line; the wrapper's first line is taken off it.
constexpr const char* kParseScript = R"(
const found = [];
const seen = (e) => { found.push({ message: String(e.message), line: e.lineno }); e.preventDefault(); };
window.addEventListener('error', seen);
const s = document.createElement('script');
s.textContent = '(function () {\n' + arguments[0] + '\n})';
document.head.appendChild(s);
s.remove();
window.removeEventListener('error', seen);
return found.length ? { message: found[0].message, line: found[0].line - 1 } : null;
)";

TEST_F(BrowserTest, EveryPageScriptParses) {
  driver().get(url("/browser/basic.html"));
  const auto scripts = all_page_scripts();
  ASSERT_FALSE(scripts.empty());
  for (const EmbeddedScript& script : scripts) {
    const json error = driver().execute_script(kParseScript, json::array({script.text}));
    if (error.is_null()) continue;
    const int line = error.value("line", 0);
    ADD_FAILURE() << source_of_line(script, line) << ": " << error.value("message", std::string()) << " (in "
                  << script.file << ", line " << line << ")";
  }
}

// A script broken on purpose: the check above finds it and names its line.
TEST_F(BrowserTest, ABrokenScriptIsFoundAtItsLine) {
  driver().get(url("/browser/basic.html"));
  const json error = driver().execute_script(kParseScript, json::array({"const a = 1;\nconst b = ;\nreturn a;"}));
  ASSERT_TRUE(error.is_object());
  EXPECT_EQ(error.value("line", 0), 2);
  EXPECT_NE(error.value("message", std::string()).find("SyntaxError"), std::string::npos);
}

// Each line of each embedded script is the line of the file its table names.
TEST(PageScripts, EachLineIsNamedByItsFileAndLine) {
  std::map<std::string, std::vector<std::string>> files;
  const auto file_lines = [&](const std::string& file) -> const std::vector<std::string>& {
    auto it = files.find(file);
    if (it == files.end()) {
      std::ifstream in(std::string(VG_SOURCE_DIR) + "/" + file, std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf();
      it = files.emplace(file, lines_of(all.str())).first;
    }
    return it->second;
  };
  for (const EmbeddedScript& script : all_page_scripts()) {
    const auto lines = lines_of(script.text);
    ASSERT_FALSE(lines.empty()) << script.file;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string place = source_of_line(script, static_cast<int>(i) + 1);
      const auto colon = place.rfind(':');
      const std::string file = place.substr(0, colon);
      const std::size_t at = std::stoul(place.substr(colon + 1));
      const auto& source = file_lines(file);
      ASSERT_TRUE(at >= 1 && at <= source.size()) << script.file << " line " << i + 1 << ": " << place;
      EXPECT_EQ(lines[i], source[at - 1]) << script.file << " line " << i + 1 << ": " << place;
    }
  }
}

TEST(PageScripts, ValuesGoInAtTheirPlaceholders) {
  // Each placeholder once, in one pass: a value that holds another placeholder's name is
  // not filled in again.
  EXPECT_EQ(with_values("f($A$, $B$);", {{"$A$", "\"$B$\""}, {"$B$", "2"}}), "f(\"$B$\", 2);");
  EXPECT_EQ(with_values("/^a$/.test($A$) && x$", {{"$A$", "'a'"}}), "/^a$/.test('a') && x$");
  EXPECT_THROW(with_values("f($A$);", {{"$B$", "1"}}), std::logic_error);
}

}  // namespace
}  // namespace vellumgrid::common::browser
