#pragma once
// Server-side state of the imitation Calendly users page (tests/fixtures/calendly/users.html):
// the member list and the switches that make the console misbehave.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vellumgrid::tests::calendly {

using common::json;

struct Member {
  std::string name;
  std::string email;
  std::string role;
  std::string kebab = "radix";  // kind of row-menu button, see users.html
  std::vector<std::string> missing_items{};  // row-menu items this member's menu lacks ("Remove", ...)
  std::string invited_by{};                  // the "Invited by" column
  std::string notice{};                      // shown in one cell spanning the columns left of "Email"
  bool operator==(const Member&) const = default;
};

// How the users table is laid out (see users.html).
struct Layout {
  bool avatar = false;         // "Name" spans an avatar cell and the name cell
  bool invited_left = false;   // "Invited by" stands left of "Email"
  bool select_column = false;  // rows start with a checkbox cell that has no header cell
  bool group_header = false;   // a second header row groups the labels
  bool bare_actions = false;   // no header cell over the trailing actions column
  bool footer = false;         // a <tfoot> repeats the header cells
  bool sections = false;       // section-heading rows ("Admins") in the body
  bool filter_row = false;     // a row of filter fields under the labels
  bool split_header = false;   // the header drawn as a table of its own
  std::string pinned{};        // "table" or "rows": the Name column pinned in a part of its own
  int page_size = 0;           // rows per page with a pager; 0 lists everyone
  bool role_select = false;    // the Role cell is a <select> of every role
  std::string cut{};           // "start" or "end": long addresses shortened with "…" there
  std::string cut_whole{};     // where a shortened cell keeps the whole address: "title", "mailto"
  bool badges = false;         // a badge right after the address, initials before the name, no blanks
  bool no_results_row = false; // a search that matches no one shows a "No members match" row
  // The controls a run chooses:
  bool per_member_modals = false;  // one hidden remove modal per member kept in the page
  bool row_pickers = false;        // role pickers in the rows, options hidden; dialog picker names no listbox
  bool cut_css = false;            // addresses cut at the start by a "…" the style sheet draws; whole in title
  bool plain_listbox = false;      // the dialog's listbox id without "-options"; options with a note line
  bool role_filter = false;        // a shown "Filter by role" listbox of the roles above the table
  // How the row menu and the dialogs are drawn (users.html "menu", "confirm", "panel"):
  std::string menu{};     // "" a role="menu" layer at the end of the page; "row-role", "row-controls",
                          // "row-plain" a list in the row; "end-plain", "end-controls" a list at the
                          // end of the page; "popover" a [popover] list opened by popovertarget
  std::string confirm{};  // "" a role="alertdialog" modal <div>; "dialog-div", "native" <dialog>, "drawer"
  std::string panel{};    // shown from the start: "consent" banner, "help" panel or "filters" panel (its own
                          // "Apply"), each role="dialog"
};

// How the console searches and lists (see users.html, search_page); times in real ms.
struct SearchPage {
  std::string scroll{};     // "infinite" (rows added as the page scrolls) or "virtual" (rows in view only)
  int limit = 0;            // at most this many rows listed, without a pager
  std::string count{};      // a results count next to the list: "caption", "toolbar" or "footer"
  bool seats = false;       // a line "8 of 25 seats used" under the heading
  int poll_ms = 0;          // the page polls its server for a badge this often
  int poll_answer_ms = 0;   // and each poll is answered this late
  bool operator==(const SearchPage&) const = default;
};

// The users table laid out as real consoles lay it out. In each, jimbob (listed above bob)
// shows bob as the one who invited him: only bob's own row is bob's.
struct TableCase {
  const char* name;
  Layout layout;
  bool plain_header = false;
  std::string bob_notice = "";  // shown in one cell spanning the columns left of "Email"
};
const std::vector<TableCase>& table_cases();
// Of those, the header layouts that leave the header above the body (no header cell over
// a trailing column, a footer, section headings, filter fields, a header table of its own).
const std::vector<TableCase>& header_cases();
// The header layouts and those where no header labels a column or two header rows stand
// above the body: where a role word in another column must not pass for the role.
const std::vector<TableCase>& role_word_cases();
// Of the table cases, the tables whose "Name" column is pinned in a part of its own.
const std::vector<TableCase>& pinned_cases();

// How a run through a members page ends, whichever program ran it.
enum class Outcome {
  done,       // the change made and read back from the member's row
  kept,       // the console kept the member as they were, and the run says so
  not_found,  // the member is not listed, and the list showed the search
  not_shown,  // the list never showed the search: nothing can be said of the member
};

// Members pages that only a reading as a person sees them gets right: the same run on
// the same console, laid out or behaving differently.
struct ReadingCase {
  const char* name;
  Layout layout;
  std::vector<Member> roster;  // the console's members
  std::string op;              // "remove" or "role" (to Admin)
  std::string email;           // the run's address
  Outcome outcome;
  std::string asked{};  // the console's change request, as changes() records it; "" none
  int search_delay_ms = 0;  // the search is applied this long after typing
  bool refuse = false;      // the console refuses changes (HTTP 403)
  int search_answer_ms = 0;  // the list asked for a search is answered this late
};
const std::vector<ReadingCase>& reading_cases();

// How a run ends on a console that saves late or searches loosely, whichever program ran it.
enum class Saved {
  done,       // the change made and read back from the list loaded again
  refused,    // the console refused the change, and the run says so
  unproven,   // the console made the change, but its list cannot prove it: not done
  not_found,  // the member is not listed, and the list showed the whole answer
  not_shown,  // the list never showed the search: nothing can be said of the member
};

// The same change on a console whose page shows it at once and answers later, or whose
// search lists everyone holding any word of the query.
struct SavedCase {
  const char* name;
  std::string op;     // "remove" or "role" (to Admin)
  std::string email;  // the run's address
  Saved outcome;
  double answer_after = 0;  // test-clock seconds the console takes to answer; the page shows the change at once
  bool refuse = false;      // the console refuses the change (HTTP 403)
  bool loose = false;       // the search lists everyone holding any word of the query
  int page_size = 0;        // rows per page; 0 lists everyone
  std::string absent{};     // a member of the default roster left out
};
const std::vector<SavedCase>& saved_cases();
// The change requests a run of `saved` makes the console record, and whether the console
// then still has the roster it started with.
std::vector<std::string> asked_changes(const SavedCase& saved);
bool keeps_members(const SavedCase& saved);

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class ConsoleState {
public:
  // jimbob stands above bob on purpose: bob's address is the tail of jimbob's.
  static std::vector<Member> default_roster();
  static const std::vector<std::string>& offered_roles();

  ConsoleState() : members_(default_roster()) {}

  void set_members(std::vector<Member> members);
  // Back to the default roster and a well-behaved console, with no changes recorded.
  void reset();
  std::vector<Member> members() const;
  std::optional<Member> member(const std::string& email) const;
  // The console accepts removals but keeps the member (a removal that silently fails).
  void set_silent_remove(bool on);
  // The console answers removals and role changes with 403 and makes neither.
  void set_refuse(bool on);
  // A well-behaved console but for `reading`'s layout, members and search; gives the roster.
  std::vector<Member> use_reading(const ReadingCase& reading);
  // How long the "late" kind of menu button takes to render, in real milliseconds.
  void set_late_ms(int ms);
  // The header cells carry no labels.
  void set_plain_header(bool on);
  // The row menus' dialogs are about, and act on, the member listed next.
  void set_wrong_dialog(bool on);
  // How the console answers a role change: nullopt applies the role asked for, "" keeps
  // the old one (while answering success), any other text is stored instead.
  void set_role_answer(std::optional<std::string> role);
  // Typing in the search reloads the list after `debounce_ms`, showing no rows for
  // `blank_ms` (real milliseconds); 0, 0 filters at once.
  void set_reload_gap(int debounce_ms, int blank_ms);
  // The list the page fetches for a search is answered `ms` real milliseconds late.
  void set_search_answer_ms(int ms);
  void set_layout(Layout layout);
  // A well-behaved console with the default roster laid out as `table` says; gives the
  // roster.
  std::vector<Member> use_table(const TableCase& table);
  // As use_table, but bob's name ("IT Admin") and inviter ("Admin team") hold the role word
  // "Admin" inside longer texts.
  std::vector<Member> use_role_word_elsewhere(const TableCase& table);
  // When the page fetches its list again after its own change: "change" (at once),
  // "search" (when the search is typed in again) or "load" (when the page is loaded).
  void set_refresh(std::string when);
  // A well-behaved console but for when its list shows its own change (`refresh`, as
  // above); unless `applies`, it answers role changes and removals with success but
  // makes neither.
  void use_late_list(const std::string& refresh, bool applies);
  // The remove and role dialogs' sentence, "{email}" standing for the member's address;
  // empty for the page's own sentences.
  void set_dialog_text(std::string text);
  // The page shows a change at once, before the console answers; the console answers
  // (and saves, unless it refuses) `answer_ms` real milliseconds after the request.
  void set_optimistic(int answer_ms);
  // The search lists every member whose address or name holds any word of the query.
  void set_loose_search(bool on);
  // A well-behaved console but for `saved`'s page, search and roster, its times in real
  // milliseconds as `clock_scale` makes test-clock seconds; gives the roster.
  std::vector<Member> use_saved(const SavedCase& saved, double clock_scale);
  // How the console searches and lists.
  void set_search_page(SearchPage page);
  // The default roster among 57 more members at example.com: 63 in all, jimbob 61st,
  // bob 62nd.
  static std::vector<Member> long_roster();
  // The console answers changes of these members with 403 and makes none (the others as set).
  void set_refused_members(std::vector<std::string> emails);
  // Requests that changed something, in order ("remove bob@example.com", "role bob@example.com Admin").
  std::vector<std::string> changes() const;

  // The console's API below the page's directory: "GET users", "POST users/remove",
  // "POST users/role". Anything else is a 404.
  Answer handle(const std::string& method, const std::string& path, const std::string& body);

private:
  mutable std::mutex mu_;
  std::vector<Member> members_;
  bool silent_remove_ = false;
  bool refuse_ = false;
  int late_ms_ = 1000;
  bool plain_header_ = false;
  bool wrong_dialog_ = false;
  std::optional<std::string> role_answer_;
  int debounce_ms_ = 0;
  int blank_ms_ = 0;
  std::atomic<int> search_answer_ms_ = 0;
  Layout layout_{};
  std::string refresh_ = "change";
  std::string dialog_text_{};
  std::vector<std::string> changes_;
  int answer_ms_ = 0;
  bool loose_search_ = false;
  SearchPage search_page_{};
  std::vector<std::string> refused_members_;
};

}  // namespace vellumgrid::tests::calendly
