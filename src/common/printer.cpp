/*
 * Sends text to the terminal streams or, while captures are alive, into the newest one, standard
 * error included. Live captures form a stack linked through prev_ with g_capture at its head,
 * guarded by g_out_mu. Printing takes g_out_mu first and the capture's own mu_ second; reading a
 * capture takes mu_ alone.
 */
#include "common/printer.hpp"

#include <cstdio>
#include <iostream>

namespace vellumgrid::common {
namespace {

// One lock for all output, so lines from several threads never interleave.
std::mutex g_out_mu;
CapturePrinter* g_capture = nullptr;

void write_stream(std::FILE* f, std::string_view a, std::string_view b) {
  // Text written through iostreams elsewhere must come out before ours.
  if (f == stdout)
    std::cout.flush();
  else
    std::cerr.flush();
  std::fwrite(a.data(), 1, a.size(), f);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fflush(f);
}

}  // namespace

void print_line(std::string_view line) {
  std::lock_guard lk(g_out_mu);
  if (g_capture) {
    // The newline joins the same append, so a concurrent text() never sees the line without its
    // end.
    std::string s(line);
    s += '\n';
    g_capture->append(s);
    return;
  }
  write_stream(stdout, line, "\n");
}

void print_text(std::string_view text) {
  std::lock_guard lk(g_out_mu);
  if (g_capture) {
    g_capture->append(text);
    return;
  }
  write_stream(stdout, text, {});
}

void print_err_line(std::string_view line) {
  std::lock_guard lk(g_out_mu);
  if (g_capture) {
    std::string s(line);
    s += '\n';
    g_capture->append(s);
    return;
  }
  write_stream(stderr, line, "\n");
}

CapturePrinter::CapturePrinter() {
  std::lock_guard lk(g_out_mu);
  prev_ = g_capture;
  g_capture = this;
}

CapturePrinter::~CapturePrinter() {
  std::lock_guard lk(g_out_mu);
  if (g_capture == this) {
    g_capture = prev_;
    return;
  }
  // Destroyed out of order: unlink from the chain.
  for (CapturePrinter* p = g_capture; p; p = p->prev_) {
    // With A, B and C created in that order, destroying B points C at A, so C's end restores A and
    // not a dead object.
    if (p->prev_ == this) {
      p->prev_ = prev_;
      break;
    }
  }
}

std::string CapturePrinter::text() const {
  std::lock_guard lk(mu_);
  return buf_;
}

std::vector<std::string> CapturePrinter::lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  std::size_t start = 0;
  // Text after the last newline is not yet a line: "a\nb" gives just "a".
  for (std::size_t i = 0; i < buf_.size(); ++i) {
    if (buf_[i] == '\n') {
      out.emplace_back(buf_, start, i - start);
      start = i + 1;
    }
  }
  return out;
}

void CapturePrinter::clear() {
  std::lock_guard lk(mu_);
  buf_.clear();
}

void CapturePrinter::append(std::string_view s) {
  std::lock_guard lk(mu_);
  buf_ += s;
}

}  // namespace vellumgrid::common
