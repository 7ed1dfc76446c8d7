// The embedded interpreter and the text helpers of the plan runner, without a browser.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "automation/python_bridge_detail.hpp"
#include "common/xpath.hpp"

namespace vellumgrid::automation {
namespace {
using common::xpath_literal;

namespace py = pybind11;

// Checks that the embedded interpreter ignores the host's PYTHON variables, leaves its SIGINT
// handling alone, and can be used from a thread other than the one that started it.
TEST(PythonBridge, IgnoresEnvironmentAndLeavesSignalsToTheHost) {
  // The test main points PYTHONHOME and PYTHONPATH at nothing before the start:
  // an interpreter that read them would not have started at all.
  python::start();
  python::start();  // a second call is harmless
  // The struct keyword is required because a function has the same name. Passing null as the new
  // action makes sigaction only read the current one.
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL);

  // Any thread may run Python once it holds the GIL.
  std::string executable, path, isolated;
  // The worker can take the GIL only if the main thread does not hold it while it waits in join,
  // so start() must have released it. Results are copied into C++ strings, which can be read later
  // without the GIL.
  std::thread worker([&] {
    py::gil_scoped_acquire gil;
    py::module_ sys = py::module_::import("sys");
    executable = python::str_of(sys.attr("executable"));
    path = python::str_of(sys.attr("path"));
    isolated = python::str_of(sys.attr("flags").attr("isolated"));
  });
  worker.join();
  EXPECT_EQ(executable, "/usr/bin/python3");
  EXPECT_EQ(isolated, "1");
  EXPECT_NE(path.find("/usr/lib/python3.11"), std::string::npos) << path;
  // The directories that the test main puts into the variables contain this word, so finding it
  // would mean they had been read.
  EXPECT_EQ(path.find("nonexistent"), std::string::npos) << path;
}

// Templates follow the rules of Python's str.format: doubled braces give a literal brace, !r gives
// the quoted form, and connection is a dict that takes [key] but no attribute access.
TEST(PythonBridge, StartUrlIsExpandedByStrFormat) {
  struct Case {
    std::string tmpl;
    std::string expected;        // when it expands
    std::string error_type = {};  // when it does not
  };
  const std::vector<Case> cases = {
      {"{connection[default_url]}/admin/users", "https://console.test/ws/admin/users"},
      {"https://fixed.test/{{literal}}", "https://fixed.test/{literal}"},
      {"{connection[default_url]!r}", "'https://console.test/ws'"},
      {"{connection.default_url}/users", "", "AttributeError"},
      {"{tenant}/users", "", "KeyError"},
      {"{}/users", "", "IndexError"},
      {"{connection[host]}", "", "KeyError"},
      {"{connection[default_url]", "", "ValueError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    if (c.error_type.empty()) {
      // The call is made without taking the GIL here, unlike the tests that handle Python objects
      // directly. Its failures arrive as PythonError, which carries the Python type name as text.
      EXPECT_EQ(python::format_start_url(c.tmpl, "https://console.test/ws"), c.expected);
    } else {
      try {
        python::format_start_url(c.tmpl, "https://console.test/ws");
        ADD_FAILURE() << "expanded";
      } catch (const PythonError& e) {
        EXPECT_EQ(e.type_name(), c.error_type);
        EXPECT_TRUE(e.is_exception());
      }
    }
  }
}

TEST(PythonBridge, SnippetsRunAsModulesUnderTheirOwnName) {
  // Declared before the Python objects so that it is destroyed after them; their reference counts
  // may change only while the GIL is held.
  py::gil_scoped_acquire gil;
  py::dict ns = python::new_namespace();
  // Functions see the snippet's other top-level names: one map is globals and locals.
  python::run_snippet("import json\n"
                      "def helper(x):\n"
                      "    return json.dumps(x)\n"
                      "def outer(x):\n"
                      "    return helper(x) + str(len([x]))\n"
                      "value = outer({'a': 1})\n",
                      "<parsing_code>", ns);
  // json.dumps gives {"a": 1}, and the length of the one-element list adds the final 1. With
  // separate globals and locals, outer would not find helper.
  EXPECT_EQ(python::str_of(ns["value"]), "{\"a\": 1}1");

  try {
    python::run_snippet("x = 1\n\ny = (\n", "<extraction_code>", python::new_namespace());
    ADD_FAILURE();
  } catch (const py::error_already_set& e) {
    EXPECT_EQ(python::error_text(e), "'(' was never closed (<extraction_code>, line 3)");
  }
  try {
    python::run_snippet("x = 1\nraise ValueError('bad cell')\n", "<extraction_code>", python::new_namespace());
    ADD_FAILURE();
  } catch (const py::error_already_set& e) {
    EXPECT_EQ(python::error_text(e), "bad cell");
    // The traceback names the snippet and the line that raised.
    py::object tb = e.trace();
    while (tb.attr("tb_next").ptr() != Py_None) tb = tb.attr("tb_next");
    // Each tb_next leads one call deeper, so the loop ends at the frame that raised.
    EXPECT_EQ(python::str_of(tb.attr("tb_frame").attr("f_code").attr("co_filename")), "<extraction_code>");
    EXPECT_EQ(python::str_of(tb.attr("tb_lineno")), "2");
  }
}

TEST(PythonBridge, ValuesCrossBackAsJson) {
  py::gil_scoped_acquire gil;
  py::object value = py::eval(
      "{'name': 'Ann', 'email': 'ann@x.test', 'n': 3, 'big': 10**30, 'f': 1.5, 'ok': True,"
      " 'none': None, 'tags': ('a', ['b']), 7: 'seven', 'obj': object, 'odd': 'x\\udc80'}");
  // Values JSON cannot hold become text: 10**30 exceeds 64 bits, the key 7 turns into "7", a class
  // gives its str form, and the lone surrogate is written as an escape because UTF-8 cannot encode
  // it. The tuple becomes an array.
  common::json j = python::to_json(value);
  EXPECT_EQ(j.dump(),
            R"({"name":"Ann","email":"ann@x.test","n":3,"big":"1000000000000000000000000000000","f":1.5,)"
            R"("ok":true,"none":null,"tags":["a",["b"]],"7":"seven","obj":"<class 'object'>","odd":"x\\udc80"})");
  // A value that holds itself does not recurse without end.
  py::list loop;
  // Only the absence of an exception is required here; the form in which the inner reference is
  // written stays open.
  loop.append(loop);
  EXPECT_NO_THROW(python::to_json(loop));
}

TEST(PythonBridge, AdoptedDriverIsTheClientsRemoteWebDriver) {
  py::gil_scoped_acquire gil;
  // The test starts no server at this address, so adopting must work from the given session id
  // without opening a new session.
  py::object driver = python::adopt_session("http://127.0.0.1:9", "abc123");
  py::module_ remote = py::module_::import("selenium.webdriver.remote.webdriver");
  EXPECT_TRUE(py::isinstance(driver, remote.attr("WebDriver")));
  EXPECT_EQ(python::str_of(driver.attr("session_id")), "abc123");
  // Proxy variables of the environment never route the loopback driver elsewhere.
  EXPECT_EQ(python::str_of(driver.attr("command_executor").attr("_proxy_url")), "None");
  EXPECT_EQ(python::str_of(python::by_class().attr("CSS_SELECTOR")), "css selector");
}

// XPath 1.0 string literals have no escape character. Single quotes are used when the text has
// none, double quotes when it has only single ones, and concat when it has both.
TEST(XPathLiteral, QuotesAnyText) {
  struct Case {
    std::string text, literal;
  };
  // In the concat cases the text is cut at the apostrophes: Ops 'Night' "Shift" becomes five
  // pieces, with each apostrophe in double quotes and the rest in single quotes. Empty pieces are
  // left out, as the text '" shows with just two.
  const std::vector<Case> cases = {
      {"Admin", "'Admin'"},
      {"", "''"},
      {"Owner's Delegate", "\"Owner's Delegate\""},
      {"\"Super\" User", "'\"Super\" User'"},
      {"Ops 'Night' \"Shift\"", "concat('Ops ', \"'\", 'Night', \"'\", ' \"Shift\"')"},
      {"'\"", "concat(\"'\", '\"')"},
      {"x') or contains(text(), 'Admin", "\"x') or contains(text(), 'Admin\""},
      {"a\"]|//*[\"b'", "concat('a\"]|//*[\"b', \"'\")"},
      {"$x & <y>\n`z`", "'$x & <y>\n`z`'"},
  };
  for (const auto& c : cases) EXPECT_EQ(xpath_literal(c.text), c.literal) << c.text;
}

}  // namespace
}  // namespace vellumgrid::automation
