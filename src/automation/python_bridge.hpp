#pragma once
// The embedded Python interpreter that runs the snippets of get-users plans and expands
// start-address templates. Started once per process, on first use.
#include <stdexcept>
#include <string>

namespace vellumgrid::automation {

// An exception raised inside the interpreter, carried out with its type name and its
// text (str() of the exception value, as Python's own messages render it).
class PythonError : public std::runtime_error {
public:
  PythonError(std::string type_name, const std::string& text, bool is_exception)
      : std::runtime_error(text), type_name_(std::move(type_name)), is_exception_(is_exception) {}
  const std::string& type_name() const { return type_name_; }
  // False for the exit and interrupt kinds (SystemExit, KeyboardInterrupt, ...), which
  // are never handled as a failure of a step.
  bool is_exception() const { return is_exception_; }

private:
  std::string type_name_;
  bool is_exception_;
};

namespace python {

// Starts the interpreter of Debian's /usr/bin/python3 installation, ignoring the
// environment (PYTHONHOME, PYTHONPATH, ...) and leaving signal handling to the host.
// Safe to call from any thread, any number of times; only the first call starts it.
void start();
// Real seconds the interpreter took to start (0 until it has started).
double start_seconds();

// Expands a start-address template with Python's str.format and the single keyword
// argument `connection` = {"default_url": default_url}. Throws PythonError (KeyError,
// AttributeError, IndexError, ValueError) when the template cannot be expanded.
std::string format_start_url(const std::string& url_template, const std::string& default_url);

}  // namespace python
}  // namespace vellumgrid::automation
