#pragma once
// Inside view of the Python bridge, for the plan runner's own sources only. Every
// function here must be called with the GIL held.
#include <pybind11/embed.h>

#include <string>

#include "automation/python_bridge.hpp"
#include "common/json.hpp"

namespace vellumgrid::automation::python {

namespace py = pybind11;

// A python3-selenium remote WebDriver attached to an existing chromedriver session: it
// starts no browser and no new session, and talks to the server directly (no proxy).
// `capabilities` are the ones chromedriver answered for the session (may be empty).
py::object adopt_session(const std::string& server_url, const std::string& session_id,
                         const common::json& capabilities = common::json::object());
// selenium's By and the standard time module.
py::object by_class();
py::object time_module();

// A fresh namespace map holding the interpreter's built-ins.
py::dict new_namespace();
// Compiles `code` under `filename` (so tracebacks and syntax errors name the snippet and
// the right line) and runs it as a module with `ns` as globals and locals.
void run_snippet(const std::string& code, const char* filename, py::dict ns);

// Python truth value of `value`; throws py::error_already_set when it cannot be told.
bool truthy(py::handle value);
// str(value).
std::string str_of(py::handle value);
// The text of a raised exception (str() of its value), never throwing.
std::string error_text(const py::error_already_set& e);
// The same exception as a PythonError.
PythonError to_python_error(const py::error_already_set& e);
// True for the exit and interrupt kinds that must pass through untouched.
bool is_base_only(const py::error_already_set& e);

// A JSON value for a Python value: dict (keys as text), list and tuple, str, bool, int,
// float and None map over; anything else becomes its str() form.
common::json to_json(py::handle value);

}  // namespace vellumgrid::automation::python
