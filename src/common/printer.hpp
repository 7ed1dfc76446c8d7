#pragma once
// Program output: plain lines on standard output, through one printer that tests capture.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vellumgrid::common {

// Prints `line` and a newline to standard output (flushed), or into the active capture.
// Safe to call from several threads; a line is never interleaved with another.
void print_line(std::string_view line = {});
// Prints without a newline (prompts).
void print_text(std::string_view text);
// Standard error, same rules.
void print_err_line(std::string_view line);

// While alive, everything printed goes into this capture instead of the terminal.
class CapturePrinter {
public:
  CapturePrinter();
  ~CapturePrinter();
  CapturePrinter(const CapturePrinter&) = delete;
  CapturePrinter& operator=(const CapturePrinter&) = delete;
  std::string text() const;               // all output, as printed
  std::vector<std::string> lines() const;  // complete lines, without their newline
  void clear();

private:
  friend void print_line(std::string_view);
  friend void print_text(std::string_view);
  friend void print_err_line(std::string_view);
  void append(std::string_view s);
  mutable std::mutex mu_;
  std::string buf_;
  CapturePrinter* prev_;
};

}  // namespace vellumgrid::common
