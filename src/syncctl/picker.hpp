#pragma once
// The set-up app picker: a checkbox list in the terminal (raw mode and ANSI escapes),
// with a typed fallback where the terminal cannot host it.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumgrid::syncctl {

struct CheckboxItem {
  std::string title;
  std::string value;
  bool checked = true;
};

// SGR escape sequences (without the reset) for the parts of the list.
struct CheckboxStyle {
  std::string selected;     // text of a ticked item
  std::string pointer;      // the pointer before the current item
  std::string checked_box;  // a ticked box
  std::string highlighted;  // text of the item under the pointer
};

struct CheckboxPrompt {
  std::string question;
  std::string qmark;  // shown before the question
  std::vector<CheckboxItem> items;
  CheckboxStyle style;
};

// The terminal cannot host the list (not a terminal, TERM=dumb, raw mode refused) or
// failed while it ran.
class TerminalUnavailable : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Shows the list on the terminal `in_fd`/`out_fd` until Enter (the ticked values, in
// list order) or Ctrl+C / Ctrl+D (nullopt). Keys: up/down or k/j move, space ticks,
// a ticks or unticks all, i inverts. The terminal's settings and cursor are restored
// however it ends, a terminating signal included.
std::optional<std::vector<std::string>> run_checkbox(const CheckboxPrompt& prompt, int in_fd = 0, int out_fd = 1);

// The items, style and question of the set-up picker, every app ticked.
CheckboxPrompt setup_apps_prompt();

// Asks which apps to set up: the checkbox list, or typed input when the list cannot be
// used. Cancelling the list prints "\nSetup cancelled." and throws ProgramExit{1}.
std::vector<std::string> _prompt_setup_apps();

}  // namespace vellumgrid::syncctl
