// The embedded interpreter: started once, never finalised (objects cached here live as
// long as the process), and entered only with the GIL held.
#include <chrono>
#include <mutex>

#include "automation/python_bridge_detail.hpp"

namespace vellumgrid::automation::python {

namespace {

// Debian's interpreter: a different python3 may come first on PATH.
constexpr const wchar_t* kPythonExecutable = L"/usr/bin/python3";
constexpr const wchar_t* kPythonHome = L"/usr";
// Bounds the recursion of to_json_at(): a container at depth 200 is still walked, while one at
// depth 201 is turned into its str() text, so a list that contains itself also comes to an end.
constexpr int kMaxJsonDepth = 200;

// Cached interpreter objects. Allocated once and deliberately never freed: destroying
// them at exit would touch Python without the GIL.
struct Cache {
  py::object builtins;
  py::object compile;
  py::object exec;
  py::object time;
  py::object by;             // loaded with selenium, on first need
  py::object adopted_class;  // idem
};
// Null until start_once() has filled the whole cache. The functions below dereference it
// unchecked, so start() has to precede them.
Cache* g_cache = nullptr;
std::once_flag g_start_once;
double g_start_seconds = 0;

// PyConfig is a plain C struct without a destructor, so its strings must be cleared by hand before
// the exception leaves.
void check_status(PyStatus status, PyConfig& config) {
  if (PyStatus_Exception(status)) {
    PyConfig_Clear(&config);
    throw std::runtime_error(std::string("Cannot start the embedded Python interpreter: ") +
                             (status.err_msg ? status.err_msg : "unknown error"));
  }
}

void start_once() {
  auto t0 = std::chrono::steady_clock::now();
  // False when the host already runs an interpreter; its configuration and its hold on the GIL are
  // then left as found.
  const bool ours = !Py_IsInitialized();
  if (ours) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);  // environment and user site ignored
    config.install_signal_handlers = 0;     // Ctrl-C stays with the host program
    config.site_import = 1;                 // Debian's dist-packages (selenium)
    config.buffered_stdio = 0;              // never finalised: a snippet's print() must not wait in a buffer
    check_status(PyConfig_SetString(&config, &config.program_name, kPythonExecutable), config);
    check_status(PyConfig_SetString(&config, &config.executable, kPythonExecutable), config);
    check_status(PyConfig_SetString(&config, &config.home, kPythonHome), config);
    // The final false keeps the program's directory off sys.path.
    py::initialize_interpreter(&config, 0, nullptr, false);  // clears config
  }
  {
    // The inner block makes this guard end before PyEval_SaveThread() detaches the thread; its
    // destructor needs the thread state.
    py::gil_scoped_acquire gil;
    py::detail::get_internals();
    auto* cache = new Cache;
    cache->builtins = py::module_::import("builtins");
    cache->compile = cache->builtins.attr("compile");
    cache->exec = cache->builtins.attr("exec");
    cache->time = py::module_::import("time");
    g_cache = cache;
  }
  // The thread that started the interpreter gives the GIL up; every caller takes it
  // for its own calls.
  if (ours) PyEval_SaveThread();
  g_start_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Text of a Python str as UTF-8; lone surrogates become escapes instead of failing.
std::string utf8_of(py::handle s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (data) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  py::object bytes = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
  if (!bytes) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// A Python str from UTF-8 text; invalid UTF-8 raises UnicodeDecodeError in Python terms.
py::str to_py_str(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Runs the import once: adopted_class is assigned last, so a failed import leaves it unset and the
// next call tries again. The Python class stores the session id before calling the base
// constructor, because that constructor calls start_session(), whose override reads it.
void load_selenium() {
  if (g_cache->adopted_class) return;
  py::dict ns = new_namespace();
  // The class statement copies __name__ into __module__; without this entry the lookup would fall
  // back to the built-ins and give "builtins".
  ns["__name__"] = "vellumgrid_planrunner";
  py::exec(R"PY(
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.webdriver import WebDriver as _RemoteWebDriver
from selenium.webdriver.chromium.remote_connection import ChromiumRemoteConnection as _Connection


class AdoptedWebDriver(_RemoteWebDriver):
    """The remote WebDriver client on a chromedriver session that already exists."""

    def __init__(self, server_url, session_id, capabilities=None):
        self._adopted_session_id = session_id
        self._adopted_capabilities = capabilities or {"browserName": "chrome"}
        # Straight to the local chromedriver: proxy variables of the environment do not apply.
        super().__init__(command_executor=_Connection(
            server_url, vendor_prefix="goog", browser_name="chrome",
            keep_alive=True, ignore_proxy=True))

    def start_session(self, capabilities, browser_profile=None):
        # Adopt the session instead of asking the server for a new browser.
        self.session_id = self._adopted_session_id
        self.caps = self._adopted_capabilities
)PY",
           ns, ns);
  g_cache->by = ns["By"];
  g_cache->adopted_class = ns["AdoptedWebDriver"];
}

}  // namespace

// Concurrent callers wait until the first has finished. If start_once() throws, the flag stays
// unset and the next call runs it again.
void start() { std::call_once(g_start_once, start_once); }

double start_seconds() { return g_start_seconds; }

std::string format_start_url(const std::string& url_template, const std::string& default_url) {
  // Must come before the GIL guard, which needs a running interpreter.
  start();
  py::gil_scoped_acquire gil;
  try {
    py::dict connection;
    connection["default_url"] = to_py_str(default_url);
    // With default_url "base", the template "{connection[default_url]}/users" gives "base/users".
    py::object result = to_py_str(url_template).attr("format")(py::arg("connection") = connection);
    return utf8_of(result);
  } catch (const py::error_already_set& e) {
    throw to_python_error(e);
  }
}

py::object adopt_session(const std::string& server_url, const std::string& session_id,
                         const common::json& capabilities) {
  load_selenium();
  py::object caps = py::none();
  // Without usable capabilities None is passed, and the Python class falls back to a browserName
  // of chrome. Otherwise the map crosses over as JSON text.
  if (capabilities.is_object() && !capabilities.empty())
    caps = py::module_::import("json").attr("loads")(to_py_str(capabilities.dump()));
  return g_cache->adopted_class(to_py_str(server_url), to_py_str(session_id), caps);
}

py::object by_class() {
  load_selenium();
  return g_cache->by;
}

py::object time_module() { return g_cache->time; }

py::dict new_namespace() {
  py::dict ns;
  ns["__builtins__"] = g_cache->builtins;
  return ns;
}

void run_snippet(const std::string& code, const char* filename, py::dict ns) {
  py::object compiled = g_cache->compile(to_py_str(code), filename, "exec");
  // One map serves as globals and locals, so functions a snippet defines can find its top-level
  // names and imports.
  g_cache->exec(compiled, ns, ns);
}

bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::string str_of(py::handle value) {
  py::object s = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
  if (!s) throw py::error_already_set();
  return utf8_of(s);
}

std::string error_text(const py::error_already_set& e) {
  // str() runs the exception's own code and may raise in turn; the text is then empty.
  try {
    if (e.value()) return str_of(e.value());
  } catch (const py::error_already_set&) {
  }
  return std::string();
}

PythonError to_python_error(const py::error_already_set& e) {
  std::string type_name;
  try {
    if (e.type()) type_name = utf8_of(e.type().attr("__name__"));
  } catch (const py::error_already_set&) {
  }
  return PythonError(type_name, error_text(e), !is_base_only(e));
}

// Those kinds derive from BaseException but not from Exception.
bool is_base_only(const py::error_already_set& e) { return !e.matches(PyExc_Exception); }

namespace {
common::json to_json_at(py::handle v, int depth) {
  if (v.is_none()) return nullptr;
  if (depth > kMaxJsonDepth) return str_of(v);
  PyObject* p = v.ptr();
  // bool is a subclass of int in Python, so this test must come first, or True would become 1.
  if (PyBool_Check(p)) return p == Py_True;
  if (PyLong_Check(p)) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
    // -1 is also a valid value, so the error flag decides. 2**63 does not fit in long long and
    // becomes the text "9223372036854775808".
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) return n;
    return str_of(v);
  }
  if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
  if (PyUnicode_Check(p)) return utf8_of(v);
  if (PyDict_Check(p)) {
    common::json out = common::json::object();
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
      // Keys 1 and "1" meet in the same text key, and the later one wins.
      std::string key = PyUnicode_Check(item.first.ptr()) ? utf8_of(item.first) : str_of(item.first);
      out[key] = to_json_at(item.second, depth + 1);
    }
    return out;
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    common::json out = common::json::array();
    for (auto item : v) out.push_back(to_json_at(item, depth + 1));
    return out;
  }
  return str_of(v);
}
}  // namespace

common::json to_json(py::handle value) { return to_json_at(value, 0); }

}  // namespace vellumgrid::automation::python
