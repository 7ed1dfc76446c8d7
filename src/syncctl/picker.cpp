/*
 * Lets the user tick apps in a list drawn on the terminal, and falls back to typed input when that
 * list cannot be used. The prompt loop draws the state, reads one key, changes the ticks or the
 * current row, and draws again until Enter or a cancel. Raw mode lasts as long as one guard
 * object, whose saved settings sit in globals so that a signal handler can reach them too.
 * Terminal trouble is thrown as TerminalUnavailable, which the app prompt answers with the typed
 * fallback.
 */
#include "syncctl/picker.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/env.hpp"
#include "common/interrupt.hpp"
#include "common/printer.hpp"
#include "common/terminal.hpp"
#include "syncctl/commands.hpp"
#include "syncctl/constants.hpp"
#include "syncctl/program.hpp"
#include "syncctl/settings.hpp"

namespace vellumgrid::syncctl {

namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kHideCursor = "\x1b[?25l";
constexpr const char* kShowCursor = "\x1b[?25h";
// Bright green, #00ff00.
constexpr const char* kGreen = "\x1b[38;2;0;255;0m";
constexpr const char* kGreenBold = "\x1b[1;38;2;0;255;0m";

// ---- raw mode, restored whatever ends it ---------------------------------------------

// What a terminating signal's handler needs to put the terminal back.
volatile std::sig_atomic_t g_raw_active = 0;
// These are plain globals because a signal handler gets no context. They mean something just while
// g_raw_active is set.
int g_raw_in = -1;
int g_raw_out = -1;
termios g_raw_saved{};

constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Runs when a signal would end the process without destructors. It keeps to calls that are allowed
// in a signal handler, then raises the signal again so the parent still sees death by that signal.
extern "C" void restore_terminal_and_reraise(int sig) {
  if (g_raw_active) {
    ::tcsetattr(g_raw_in, TCSANOW, &g_raw_saved);
    const ssize_t ignored = ::write(g_raw_out, kShowCursor, std::strlen(kShowCursor));
    (void)ignored;
    g_raw_active = 0;
  }
  // The signal is blocked while its handler runs: it takes its default effect on return.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Writes the whole text even when the terminal takes it in pieces: after a write of 10 out of 25
// bytes the next one starts at byte 10. An interrupted write is repeated.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw TerminalUnavailable(std::string("cannot write to the terminal: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Holds the terminal in raw mode for its lifetime. One at a time: a second one would save the raw
// settings over the original ones in g_raw_saved.
class RawTerminal {
public:
  RawTerminal(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {
    termios saved{};
    if (::tcgetattr(in_, &saved) != 0)
      throw TerminalUnavailable(std::string("cannot read the terminal's settings: ") + std::strerror(errno));
    // The descriptors and settings are stored before the flag goes up, and the flag before the
    // handlers go in, so a handler never restores from half-filled globals.
    g_raw_in = in_;
    g_raw_out = out_;
    g_raw_saved = saved;
    g_raw_active = 1;
    struct sigaction sa {};
    sa.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&sa.sa_mask);
    // A signal ignored since the start (nohup's SIGHUP) cannot end the picker: left alone.
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i)
      common::set_handler_unless_ignored(kRestoreSignals[i], sa, &previous_[i]);

    termios raw = saved;
    // Keys one by one, unechoed; Ctrl+C and Ctrl+D arrive as bytes.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    // With ICRNL off, Enter arrives as a carriage return; with IXON off, Ctrl+S and Ctrl+Q no
    // longer freeze the output.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    // A read blocks until one byte is there, with no timer; the waits inside escape sequences use
    // poll instead.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSADRAIN keeps what was typed ahead.
    if (::tcsetattr(in_, TCSADRAIN, &raw) != 0) {
      // Kept first, because the calls in restore() may overwrite errno.
      const int err = errno;
      restore();
      throw TerminalUnavailable(std::string("cannot switch the terminal to raw mode: ") + std::strerror(err));
    }
    try {
      write_all(out_, kHideCursor);
    } catch (...) {
      // A constructor that throws gets no destructor call, so the settings and handlers are put
      // back here.
      restore();
      throw;
    }
  }
  ~RawTerminal() {
    try {
      write_all(out_, kShowCursor);
    } catch (...) {
    }
    restore();
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

private:
  // The terminal comes first and the handlers last: a signal arriving in between still meets a
  // handler that can put the terminal back. The flag then keeps that handler from touching a
  // terminal already restored.
  void restore() {
    if (g_raw_active) ::tcsetattr(in_, TCSADRAIN, &g_raw_saved);
    g_raw_active = 0;
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) ::sigaction(kRestoreSignals[i], &previous_[i], nullptr);
  }
  int in_;
  int out_;
  struct sigaction previous_[std::size(kRestoreSignals)] {};
};

// ---- drawing --------------------------------------------------------------------------

std::size_t columns_of(std::string_view plain) {
  // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): the two bytes C2 BB count
  // as one column. Escape sequences would be counted as text, so callers pass plain strings.
  std::size_t n = 0;
  for (unsigned char c : plain) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

struct Line {
  std::string text;   // with escapes
  std::size_t width;  // visible columns
};

// Redraws in place by remembering how many terminal rows the last drawing took. Nothing else may
// write to the terminal between two draws, or the cursor moves up by the wrong amount.
class Screen {
public:
  explicit Screen(int out_fd) : out_(out_fd) {}

  // Replaces what was drawn before with `lines`; the cursor stays at the end of the last.
  void draw(const std::vector<Line>& lines) {
    // Must come before rows_ is reset, since it needs the height of the previous drawing.
    std::string buf = clear_sequence();
    const std::size_t cols = terminal_columns();
    rows_ = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) buf += "\r\n";
      buf += lines[i].text;
      // Rounds up for wrapped lines: at 80 columns a width of 80 takes 1 row and 100 takes 2. An
      // empty line still takes one.
      rows_ += lines[i].width == 0 ? 1 : (lines[i].width + cols - 1) / cols;
    }
    write_all(out_, buf);
  }

private:
  std::string clear_sequence() const {
    if (rows_ == 0) return "\r";
    std::string s = "\r";
    // The cursor is on the last row drawn, so three rows need a move up by two before everything
    // below is erased.
    if (rows_ > 1) s += "\x1b[" + std::to_string(rows_ - 1) + "A";
    return s + "\x1b[J";
  }
  std::size_t terminal_columns() const {
    winsize ws{};
    if (::ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    // The fallback also covers a terminal that reports zero columns, which would otherwise be a
    // divisor in draw().
    return 80;
  }
  int out_;
  std::size_t rows_ = 0;
};

// Builds the hint line and one line per item. Each width is counted from the unstyled text,
// because the colour escapes take no columns.
std::vector<Line> render(const CheckboxPrompt& prompt, const std::vector<bool>& ticked, std::size_t current) {
  std::vector<Line> lines;
  const std::string hint = "(arrows move, space ticks, a all, i invert, Enter confirms, Ctrl+C cancels)";
  lines.push_back({prompt.qmark + " " + prompt.question + " " + hint,
                   columns_of(prompt.qmark) + 1 + columns_of(prompt.question) + 1 + columns_of(hint)});
  for (std::size_t i = 0; i < prompt.items.size(); ++i) {
    const bool here = i == current;
    std::string text = here ? prompt.style.pointer + "\xC2\xBB" + kReset + " " : std::string("  ");
    text += ticked[i] ? prompt.style.checked_box + "\xE2\x97\x8F" + kReset : std::string("\xE2\x97\x8B");
    text += " ";
    // The current row's style wins over the ticked one; an empty style leaves the title without
    // escapes.
    const std::string& title_style = here ? prompt.style.highlighted : ticked[i] ? prompt.style.selected : "";
    text += title_style.empty() ? prompt.items[i].title : title_style + prompt.items[i].title + kReset;
    // The 4 columns are the pointer or a blank, a space, the tick mark and a space.
    lines.push_back({text, 4 + columns_of(prompt.items[i].title)});
  }
  return lines;
}

enum class Key { up, down, toggle, all, invert, confirm, cancel, other };

// One byte, waiting at most `timeout_ms` (-1: no limit); -1 when none came in time.
int read_byte(int fd, int timeout_ms) {
  for (;;) {
    if (timeout_ms >= 0) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      // A failed poll is treated like a timeout.
      if (r <= 0) return -1;
    }
    unsigned char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) throw TerminalUnavailable("the terminal closed");
    throw TerminalUnavailable(std::string("cannot read the terminal: ") + std::strerror(errno));
  }
}

Key read_key(int fd) {
  const int c = read_byte(fd, -1);
  switch (c) {
    case 0x03:  // Ctrl+C
    case 0x04:  // Ctrl+D
      return Key::cancel;
    case '\r':
    case '\n':
      return Key::confirm;
    case ' ':
      return Key::toggle;
    case 'a':
      return Key::all;
    case 'i':
      return Key::invert;
    case 'k':
    case 0x10:  // Ctrl+P
      return Key::up;
    case 'j':
    case 0x0e:  // Ctrl+N
    case '\t':
      return Key::down;
    case 0x1b: {
      // An arrow is ESC [ A or ESC O A (with optional parameters before the letter).
      const int second = read_byte(fd, 50);
      // A lone Esc sends nothing more, so the 50 ms wait runs out and the key is ignored rather
      // than blocking the prompt.
      if (second != '[' && second != 'O') return Key::other;
      for (;;) {
        const int b = read_byte(fd, 50);
        if (b < 0) return Key::other;
        // Bytes from 0x40 to 0x7e end a sequence; others are parameters and skipped. ESC [ 1 ; 5 A
        // passes over 1, ; and 5 and gives up at the A. Reading to the end keeps leftovers from
        // being taken for keys.
        if (b >= 0x40 && b <= 0x7e) return b == 'A' ? Key::up : b == 'B' ? Key::down : Key::other;
      }
    }
    default:
      return Key::other;
  }
}

}  // namespace

// Returns the ticked values in item order, possibly none, or nullopt after a cancel. Throws
// TerminalUnavailable when the list cannot be shown or the terminal fails midway.
std::optional<std::vector<std::string>> run_checkbox(const CheckboxPrompt& prompt, int in_fd, int out_fd) {
  // The wrap-around below needs at least one item: it takes a remainder by the item count.
  if (prompt.items.empty()) throw TerminalUnavailable("nothing to choose from");
  if (::isatty(in_fd) != 1 || ::isatty(out_fd) != 1) throw TerminalUnavailable("not a terminal");
  if (common::get_env("TERM").value_or("") == "dumb") throw TerminalUnavailable("the terminal cannot move the cursor");
  // The drawing bypasses stdio, so text still buffered there has to go out first to keep the
  // order.
  std::fflush(stdout);

  std::vector<bool> ticked;
  for (const auto& item : prompt.items) ticked.push_back(item.checked);
  std::size_t current = 0;

  // Every return and exception below leaves through this object's destructor, which shows the
  // cursor and ends raw mode.
  RawTerminal raw(in_fd, out_fd);
  Screen screen(out_fd);
  for (;;) {
    screen.draw(render(prompt, ticked, current));
    switch (read_key(in_fd)) {
      case Key::up:
        // Moves wrap at both ends: with three items, up from 0 goes to 2 and down from 2 to 0.
        current = current == 0 ? prompt.items.size() - 1 : current - 1;
        break;
      case Key::down:
        current = (current + 1) % prompt.items.size();
        break;
      case Key::toggle:
        ticked[current] = !ticked[current];
        break;
      case Key::all: {
        bool all = true;
        for (bool t : ticked) all = all && t;
        // Ticks everything unless everything is ticked already, then clears it: two of three
        // ticked becomes three, three becomes none.
        for (std::size_t i = 0; i < ticked.size(); ++i) ticked[i] = !all;
        break;
      }
      case Key::invert:
        for (std::size_t i = 0; i < ticked.size(); ++i) ticked[i] = !ticked[i];
        break;
      case Key::confirm: {
        std::vector<std::string> values;
        for (std::size_t i = 0; i < ticked.size(); ++i) {
          if (ticked[i]) values.push_back(prompt.items[i].value);
        }
        const std::string done = "done (" + std::to_string(values.size()) + " selection" +
                                 (values.size() == 1 ? "" : "s") + ")";
        screen.draw({{prompt.qmark + " " + prompt.question + " " + prompt.style.highlighted + done + kReset,
                      columns_of(prompt.qmark) + columns_of(prompt.question) + columns_of(done) + 2}});
        // Moves below the summary so that later output starts on a line of its own.
        write_all(out_fd, "\r\n");
        return values;
      }
      case Key::cancel:
        screen.draw({{prompt.qmark + " " + prompt.question + " cancelled",
                      columns_of(prompt.qmark) + columns_of(prompt.question) + 11}});
        write_all(out_fd, "\r\n");
        return std::nullopt;
      case Key::other:
        break;
    }
  }
}

CheckboxPrompt setup_apps_prompt() {
  CheckboxPrompt prompt;
  prompt.question = "Choose apps to set up";
  prompt.qmark = "vellumgrid-sync";
  // Each app starts ticked, so Enter alone chooses the whole registry.
  for (const auto& key : registry_keys()) prompt.items.push_back({display_name(key) + " (" + key + ")", key, true});
  prompt.style = {kGreenBold, kGreenBold, kGreenBold, kGreen};
  return prompt;
}

std::vector<std::string> _prompt_setup_apps() {
  const std::vector<std::string> keys = registry_keys();
  common::print_line("\nAvailable apps:");
  for (const auto& key : keys) common::print_line("  - " + key + " (" + display_name(key) + ")");
  common::print_line("\nSelect apps with arrow keys + space, then press Enter.");
  common::print_line("(You can still type values if interactive checkbox is unavailable.)");

  try {
    // Thrown just to reach the handler below, which leads to typed input.
    if (!common::stdin_is_tty()) throw TerminalUnavailable("standard input is not a terminal");
    const CheckboxPrompt prompt = setup_apps_prompt();
    for (;;) {
      const auto answer = run_checkbox(prompt);
      if (!answer) {
        common::print_line("\nSetup cancelled.");
        throw ProgramExit{1};
      }
      // An empty choice is no cancel: the list opens again with its initial ticks.
      if (answer->empty()) {
        common::print_line("Please select at least one app.");
        continue;
      }
      common::print_line("Selected apps: " + display_names(*answer));
      return *answer;
    }
  } catch (const std::exception&) {
    // The list cannot be used here: typed input instead, without the reason.
  }

  common::print_line("\nFallback selection mode:");
  common::print_line("  Enter comma/space separated apps (or 'all').");
  common::print_line("  Examples: all  |  chatgpt linear  |  calendly,linear");
  std::string available;
  for (const auto& key : keys) available += (available.empty() ? "" : ", ") + key;
  // Asks again until the parser returns at least one app.
  for (;;) {
    const auto chosen = _parse_setup_app_selection(prompt_line("  Apps [all]: "));
    if (chosen && !chosen->empty()) {
      common::print_line("Selected apps: " + display_names(*chosen));
      return *chosen;
    }
    common::print_line("Invalid app selection. Available apps: " + available + " (or 'all').");
  }
}

}  // namespace vellumgrid::syncctl
