/*
 * Plays the server of an imitation members console, holding a roster and the switches that shape
 * its page and its answers. A test resets the state and sets it up, directly or through a use_
 * method; the page then fetches the list together with the switches and posts its changes to
 * handle(). A valid change to a listed member is recorded before it is refused, ignored or
 * applied, so tests can compare what was asked with what became of the roster. Methods built from
 * other setters call them without holding the lock, since each setter takes it itself. The case
 * tables pair such setups with the outcome a run should report.
 */
#include "console_state.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vellumgrid::tests::calendly {

// The order is part of the contract: use_table, use_role_word_elsewhere and long_roster pick
// members by position. Jim Bob stands above Bob Stone, and his address ends in Bob's, which traps
// code that matches part of an address.
std::vector<Member> ConsoleState::default_roster() {
  return {
      {"Ada Owner", "ada@example.com", "Owner", "radix"},
      {"Jim Bob", "jimbob@example.com", "User", "radix"},
      {"Bob Stone", "bob@example.com", "User", "radix"},
      {"Carol Ng", "carol@example.com", "Admin", "radix"},
      {"Lee Late", "late@example.com", "User", "late"},
      {"Mo Moreno", "mo@example.com", "User", "label-more"},
  };
}

// A shared base: table_cases and role_word_cases both copy these rows, so one added here runs in
// both. The static is built on the first call, so the other tables can use it whatever the order
// of calls.
const std::vector<TableCase>& header_cases() {
  static const std::vector<TableCase> cases{
      {"no header cell over the actions column", {.bare_actions = true}},
      {"header cells repeated in the footer", {.avatar = true, .footer = true}},
      {"section-heading rows in the body", {.sections = true}},
      {"filter fields under the header", {.avatar = true, .filter_row = true}},
      {"header drawn as a table of its own", {.split_header = true}},
  };
  return cases;
}

// Seven rows of its own, five from header_cases and two from pinned_cases make fourteen.
const std::vector<TableCase>& table_cases() {
  static const std::vector<TableCase> cases = [] {
    std::vector<TableCase> all{
      {"Email column", {}},
      {"no header labels: the row's only address", {}, true},
      {"Name over avatar and name", {.avatar = true}},
      {"inviter column left of Email", {.avatar = true, .invited_left = true}},
      {"notice cell spanning three columns", {.avatar = true, .invited_left = true}, false,
       "Invitation pending, sent by ada@example.com"},
      {"rows with a cell the header lacks", {.select_column = true}},
      {"two header rows", {.avatar = true, .group_header = true}},
    };
    // Both calls return a reference to the same static vector, so begin and end belong together.
    // If the function returned by value, they would point into two different copies.
    all.insert(all.end(), header_cases().begin(), header_cases().end());
    all.insert(all.end(), pinned_cases().begin(), pinned_cases().end());
    return all;
  }();
  return cases;
}

const std::vector<TableCase>& role_word_cases() {
  static const std::vector<TableCase> cases = [] {
    std::vector<TableCase> all = header_cases();
    all.push_back({"no header labels", {}, true});
    all.push_back({"two header rows", {.avatar = true, .group_header = true}});
    return all;
  }();
  return cases;
}

const std::vector<TableCase>& pinned_cases() {
  static const std::vector<TableCase> cases{
      {"Name pinned in a table of its own", {.avatar = true, .pinned = "table"}},
      {"Name pinned in a row container of its own", {.pinned = "rows"}},
  };
  return cases;
}

// Puts the word Admin into the name and inviter of a member whose role is User, so that code
// looking for the word anywhere in the row would misread his role. use_table has to run first,
// because it resets the state and stores its own roster; the changed copy then replaces that one
// and the layout stays.
std::vector<Member> ConsoleState::use_role_word_elsewhere(const TableCase& table) {
  auto members = use_table(table);
  members[2].name = "IT Admin";
  members[2].invited_by = "Admin team";
  set_members(members);
  return members;
}

namespace {

// The default roster with `email` left out and `extra` added at the end.
std::vector<Member> roster(const std::string& without, std::vector<Member> extra = {}) {
  std::vector<Member> out;
  // No member has an empty address, so roster("") keeps the whole default list.
  for (auto& m : ConsoleState::default_roster())
    if (m.email != without) out.push_back(m);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace

const std::vector<ReadingCase>& reading_cases() {
  using O = Outcome;
  const Member bob_au{"Bob Austral", "bob@example.com.au", "User", "radix"};
  // The roster holds the Unicode form while the case asks for the punycode one. handle() compares
  // addresses exactly, so the page has to send the roster's form, and that is the form expected in
  // the record.
  const Member bob_idn{"Bo B\u00fccher", "bob@b\u00fccher.de", "User", "radix"};
  // bob stands third in the list: on the second page of two rows each.
  const Layout paged{.page_size = 2};
  const Layout cut_start{.cut = "start"}, cut_end{.cut = "end"};
  static const std::vector<ReadingCase> cases{
      {"paginated, slow search, removal refused", paged, roster(""), "remove", "bob@example.com", O::kept,
       "remove bob@example.com", 400, true},
      {"paginated, slow search, removal accepted", paged, roster(""), "remove", "bob@example.com", O::done,
       "remove bob@example.com", 400},
      // The list is emptied while its search is fetched, and the answer takes 0.7 s of real
      // time: longer than the 2 s that an absence must hold take in these tests, shorter
      // than every wait for the search.
      {"search answered late, removal refused", {}, roster(""), "remove", "bob@example.com", O::kept,
       "remove bob@example.com", 0, true, 700},
      {"search answered late, removal accepted", {}, roster(""), "remove", "bob@example.com", O::done,
       "remove bob@example.com", 0, false, 700},
      {"paginated, search slower than the wait", paged, roster(""), "remove", "bob@example.com", O::not_shown, "",
       120000},  // longer than any wait, however slowly the machine polls
      {"role as a select, change refused", {.role_select = true}, roster(""), "role", "bob@example.com", O::kept,
       "role bob@example.com Admin", 0, true},
      {"role as a select, change accepted", {.role_select = true}, roster(""), "role", "bob@example.com", O::done,
       "role bob@example.com Admin"},
      {"cut at the start, member listed", cut_start, roster(""), "remove", "bob@example.com", O::done,
       "remove bob@example.com"},
      {"cut at the start, member not listed", cut_start, roster("bob@example.com"), "remove", "bob@example.com",
       O::not_found},
      {"cut at the end, member listed", cut_end, roster("", {bob_au}), "remove", "bob@example.com", O::done,
       "remove bob@example.com"},
      {"cut at the end, member not listed", cut_end, roster("bob@example.com", {bob_au}), "remove",
       "bob@example.com", O::not_found},
      {"cut, the whole address in a title", {.cut = "start", .cut_whole = "title"}, roster(""), "remove",
       "jimbob@example.com", O::done, "remove jimbob@example.com"},
      {"cut, the whole address in a mailto: link", {.cut = "start", .cut_whole = "mailto"}, roster(""), "role",
       "jimbob@example.com", O::done, "role jimbob@example.com Admin"},
      {"badge and initials without white space", {.badges = true}, roster(""), "remove", "bob@example.com", O::done,
       "remove bob@example.com"},
      {"punycode address, the row in Unicode", {.no_results_row = true}, roster("", {bob_idn}), "remove",
       "bob@xn--bcher-kva.de", O::done, "remove bob@b\u00fccher.de"},
  };
  return cases;
}

// Resets first, so nothing from an earlier case remains, and returns the roster so that a test can
// later check whether it was kept.
std::vector<Member> ConsoleState::use_reading(const ReadingCase& reading) {
  reset();
  set_members(reading.roster);
  set_layout(reading.layout);
  set_refuse(reading.refuse);
  // The delay is passed as the first part of the gap, with no blank time; zero leaves the gap as
  // reset() set it.
  if (reading.search_delay_ms) set_reload_gap(reading.search_delay_ms, 0);
  set_search_answer_ms(reading.search_answer_ms);
  return reading.roster;
}

// Jim Bob's row names Bob's address as its inviter, and it comes before Bob's own row. Code that
// takes the first row containing the address would act on Jim Bob.
std::vector<Member> ConsoleState::use_table(const TableCase& table) {
  reset();
  auto members = default_roster();
  members[1].invited_by = "bob@example.com";  // Jim Bob, listed above Bob Stone
  members[2].notice = table.bob_notice;
  set_members(members);
  set_layout(table.layout);
  set_plain_header(table.plain_header);
  return members;
}

// handle() turns down a role outside this list with 400 and does not record the request.
const std::vector<std::string>& ConsoleState::offered_roles() {
  static const std::vector<std::string> roles{"User", "Admin", "Team Manager", "Owner"};
  return roles;
}

// Replaces the roster alone; the record of changes stays until reset().
void ConsoleState::set_members(std::vector<Member> members) {
  std::lock_guard lock(mu_);
  members_ = std::move(members);
}

// Returns the roster, switches and record to their starting values. A field added to the state
// needs a line here, or the setting of one test carries over into the next. Two defaults are easy
// to miss: late_ms_ goes back to 1000, not zero, and refresh_ to "change".
void ConsoleState::reset() {
  std::lock_guard lock(mu_);
  members_ = default_roster();
  silent_remove_ = false;
  refuse_ = false;
  late_ms_ = 1000;
  plain_header_ = false;
  wrong_dialog_ = false;
  role_answer_.reset();
  debounce_ms_ = blank_ms_ = 0;
  search_answer_ms_ = 0;
  layout_ = {};
  refresh_ = "change";
  dialog_text_.clear();
  changes_.clear();
  answer_ms_ = 0;
  loose_search_ = false;
  search_page_ = {};
  refused_members_.clear();
}

// Returns a copy made under the lock, so the caller can go on reading it while a request changes
// the roster.
std::vector<Member> ConsoleState::members() const {
  std::lock_guard lock(mu_);
  return members_;
}

// Compares the address exactly, including case, and returns a copy or nothing.
std::optional<Member> ConsoleState::member(const std::string& email) const {
  std::lock_guard lock(mu_);
  for (const auto& m : members_)
    if (m.email == email) return m;
  return std::nullopt;
}

// When on, a removal is recorded and answered with 200, but the member stays in the list.
void ConsoleState::set_silent_remove(bool on) {
  std::lock_guard lock(mu_);
  silent_remove_ = on;
}

// Applies to all members: changes are recorded, then answered with 403. set_refused_members does
// the same for chosen addresses.
void ConsoleState::set_refuse(bool on) {
  std::lock_guard lock(mu_);
  refuse_ = on;
}

// Nothing on this side waits for this time; it is sent to the page along with the list.
void ConsoleState::set_late_ms(int ms) {
  std::lock_guard lock(mu_);
  late_ms_ = ms;
}

void ConsoleState::set_plain_header(bool on) {
  std::lock_guard lock(mu_);
  plain_header_ = on;
}

void ConsoleState::set_wrong_dialog(bool on) {
  std::lock_guard lock(mu_);
  wrong_dialog_ = on;
}

// Decides what an accepted role change stores: without a value the role asked for, with an empty
// string nothing, and otherwise the given role. With "User" set, a request for Admin is answered
// with 200 and stores User.
void ConsoleState::set_role_answer(std::optional<std::string> role) {
  std::lock_guard lock(mu_);
  role_answer_ = std::move(role);
}

// Takes no lock because the value is atomic: handle() reads it before locking, so that the wait
// for a search does not hold up other requests.
void ConsoleState::set_search_answer_ms(int ms) { search_answer_ms_ = ms; }

void ConsoleState::set_reload_gap(int debounce_ms, int blank_ms) {
  std::lock_guard lock(mu_);
  debounce_ms_ = debounce_ms;
  blank_ms_ = blank_ms;
}

void ConsoleState::set_layout(Layout layout) {
  std::lock_guard lock(mu_);
  layout_ = layout;
}

void ConsoleState::set_refresh(std::string when) {
  std::lock_guard lock(mu_);
  refresh_ = std::move(when);
}

// With applies false, role changes and removals are both answered as successes but alter nothing.
// The reset comes first, so settings made before this call are lost.
void ConsoleState::use_late_list(const std::string& refresh, bool applies) {
  reset();
  set_refresh(refresh);
  if (applies) return;
  set_role_answer("");
  set_silent_remove(true);
}

void ConsoleState::set_dialog_text(std::string text) {
  std::lock_guard lock(mu_);
  dialog_text_ = std::move(text);
}

void ConsoleState::set_refused_members(std::vector<std::string> emails) {
  std::lock_guard lock(mu_);
  refused_members_ = std::move(emails);
}

std::vector<std::string> ConsoleState::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

// Answers one request of the page. The waits are made without the lock, so a slow answer does not
// block other requests or a test's setters. For a POST the body is checked first, then the member,
// then the path, so an unknown path with an unlisted address is answered with "no such member".
Answer ConsoleState::handle(const std::string& method, const std::string& asked_path, const std::string& body) {
  // The list fetched for a search: the same list, answered as late as set.
  if (asked_path == "badge") {  // the page's own polling: answered late, changes nothing
    // The delay is copied in a scope of its own, so the lock is released before the sleep begins.
    int ms;
    {
      std::lock_guard lock(mu_);
      ms = search_page_.poll_answer_ms;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return {200, R"({"pending": 2})"};
  }
  const bool searched = asked_path == "users/searched";
  // The wait comes before the list is read, so a change saved in the meantime already shows in the
  // answer.
  if (searched && search_answer_ms_ > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(search_answer_ms_.load()));
  const std::string path = searched ? "users" : asked_path;
  // A unique_lock, because the slow answer to a POST has to let go of it for a while.
  std::unique_lock lock(mu_);
  if (method == "GET" && path == "users") {
    // Starting from an array makes an empty roster go out as [] and not as null.
    json list = json::array();
    for (const auto& m : members_)
      list.push_back({{"name", m.name}, {"email", m.email}, {"role", m.role}, {"kebab", m.kebab},
                      {"missing_items", m.missing_items}, {"invited_by", m.invited_by}, {"notice", m.notice}});
    json flags = {{"plain_header", plain_header_},
                  {"wrong_dialog", wrong_dialog_},
                  {"refresh", refresh_},
                  {"layout",
                   {{"avatar", layout_.avatar},
                    {"invited_left", layout_.invited_left},
                    {"select_column", layout_.select_column},
                    {"group_header", layout_.group_header},
                    {"bare_actions", layout_.bare_actions},
                    {"footer", layout_.footer},
                    {"sections", layout_.sections},
                    {"filter_row", layout_.filter_row},
                    {"split_header", layout_.split_header},
                    {"pinned", layout_.pinned},
                    {"page_size", layout_.page_size},
                    {"role_select", layout_.role_select},
                    {"cut", layout_.cut},
                    {"cut_whole", layout_.cut_whole},
                    {"badges", layout_.badges},
                    {"no_results_row", layout_.no_results_row},
                    {"per_member_modals", layout_.per_member_modals},
                    {"row_pickers", layout_.row_pickers},
                    {"cut_css", layout_.cut_css},
                    {"plain_listbox", layout_.plain_listbox},
                    {"role_filter", layout_.role_filter},
                    {"menu", layout_.menu},
                    {"confirm", layout_.confirm},
                    {"panel", layout_.panel}}}};
    // This key and those below are sent only when their setting is in use.
    if (!dialog_text_.empty()) flags["dialog_text"] = dialog_text_;
    // A late search answer alone is enough to send the pair: 700 ms with no other delay gives [0,
    // 0].
    if (debounce_ms_ > 0 || blank_ms_ > 0 || search_answer_ms_ > 0) flags["reload_gap"] = {debounce_ms_, blank_ms_};
    // The page learns only that answers are slow; the time itself is spent here, in the POST
    // branch.
    if (answer_ms_ > 0) flags["optimistic"] = true;
    if (loose_search_) flags["loose_search"] = true;
    if (search_page_ != SearchPage{}) {
      json page = {{"scroll", search_page_.scroll}, {"limit", search_page_.limit}, {"count", search_page_.count},
                   {"seats", search_page_.seats}};
      if (search_page_.poll_ms > 0) page["poll"] = {search_page_.poll_ms, search_page_.poll_answer_ms};
      flags["search_page"] = page;
    }
    return {200, json{{"users", list}, {"late_ms", late_ms_}, {"flags", flags}}.dump()};
  }
  if (method != "POST") return {404, R"({"error": "not found"})"};
  if (answer_ms_ > 0) {
    // A slow console: it decides, and answers, only after this time; the list meanwhile
    // still shows the member as before.
    const int ms = answer_ms_;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // The member is looked up only after this point. Another request may have altered the roster
    // during the wait, and an iterator taken earlier could be invalid.
    lock.lock();
  }
  const auto request = common::try_parse_json(body);
  // The order of the tests matters: the body must be known to be an object before a key is looked
  // up, and the value a string before get is called.
  if (!request || !request->is_object() || !request->contains("email") || !(*request)["email"].is_string())
    return {400, R"({"error": "email required"})"};
  const std::string email = (*request)["email"].get<std::string>();
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.email == email; });
  // Returns before anything is recorded, so changes() does not show a request for an unlisted
  // member.
  if (it == members_.end()) return {404, R"({"error": "no such member"})"};
  const bool refused = refuse_ || std::find(refused_members_.begin(), refused_members_.end(), email) !=
                                       refused_members_.end();
  if (path == "users/remove") {
    // Recorded ahead of the refusal, so that a test can tell a refused request from one never
    // made.
    changes_.push_back("remove " + email);
    if (refused) return {403, R"({"error": "forbidden"})"};
    if (!silent_remove_) members_.erase(it);
    return {200, R"({"ok": true})"};
  }
  if (path == "users/role") {
    const auto& roles = offered_roles();
    // Checked before recording, so a role that is missing, not a string or not offered leaves no
    // trace in changes().
    if (!request->contains("role") || !(*request)["role"].is_string() ||
        std::find(roles.begin(), roles.end(), (*request)["role"].get<std::string>()) == roles.end())
      return {400, R"({"error": "unknown role"})"};
    const std::string asked = (*request)["role"].get<std::string>();
    changes_.push_back("role " + email + " " + asked);
    if (refused) return {403, R"({"error": "forbidden"})"};
    if (!role_answer_) it->role = asked;
    else if (!role_answer_->empty()) it->role = *role_answer_;
    return {200, R"({"ok": true})"};
  }
  return {404, R"({"error": "not found"})"};
}

// ---- consoles that save late, searches that match loosely ------------------------------

const std::vector<SavedCase>& saved_cases() {
  using S = Saved;
  const std::string bob = "bob@example.com";
  // answer_after is in seconds of the test's scaled time. Bob is third in the roster, so pages of
  // three show him on the first page and pages of two on the second.
  static const std::vector<SavedCase> cases{
      {"page shows the removal at once, refused after 6 s", "remove", bob, S::refused, 6, true},
      {"page shows the removal at once, accepted after 6 s", "remove", bob, S::done, 6},
      {"page shows the role at once, refused after 3.5 s", "role", bob, S::refused, 3.5, true},
      {"page shows the role at once, accepted after 6 s", "role", bob, S::done, 6},
      // "bob@example.com" lists everyone at example.com.
      {"loose search on one page, removal accepted", "remove", bob, S::done, 0, false, true},
      {"loose search on one page, removal refused", "remove", bob, S::refused, 0, true, true},
      {"loose search on one page, member not listed", "remove", bob, S::not_found, 0, false, true, 0, bob},
      {"loose search in pages of three, removal accepted", "remove", bob, S::unproven, 0, false, true, 3},
      {"loose search in pages of two, member on the second page", "remove", bob, S::not_shown, 0, false, true, 2},
  };
  return cases;
}

// A refused change is still expected in the record, because handle() notes it before refusing.
// Nothing is expected where the member was not found or not shown.
std::vector<std::string> asked_changes(const SavedCase& saved) {
  if (saved.outcome == Saved::not_found || saved.outcome == Saved::not_shown) return {};
  return {saved.op == "role" ? "role " + saved.email + " Admin" : "remove " + saved.email};
}

// An unproven removal counts as a change: the console did accept it, even though the run could not
// confirm it.
bool keeps_members(const SavedCase& saved) { return saved.outcome != Saved::done && saved.outcome != Saved::unproven; }

// A positive time both delays each POST and tells the page, through a flag, that answers are slow.
// Zero turns off both.
void ConsoleState::set_optimistic(int answer_ms) {
  std::lock_guard lock(mu_);
  answer_ms_ = answer_ms;
}

// Only sets a flag for the page; the list sent from here is never filtered.
void ConsoleState::set_loose_search(bool on) {
  std::lock_guard lock(mu_);
  loose_search_ = on;
}

std::vector<Member> ConsoleState::use_saved(const SavedCase& saved, double clock_scale) {
  reset();
  std::vector<Member> members;
  // An empty absent address matches nobody and keeps the full roster.
  for (auto& m : default_roster())
    if (m.email != saved.absent) members.push_back(m);
  set_members(members);
  set_layout({.page_size = saved.page_size});
  set_refuse(saved.refuse);
  set_loose_search(saved.loose);
  // Turns scaled seconds into real milliseconds: 6 s at a scale of 0.1 is 6 * 1000 * 0.1 = 600 ms.
  // The cast drops any fraction, and zero means no delay.
  set_optimistic(static_cast<int>(saved.answer_after * 1000 * clock_scale));
  return members;
}

}  // namespace vellumgrid::tests::calendly

namespace vellumgrid::tests::calendly {

// ---- how the console searches and lists ------------------------------------------------

void ConsoleState::set_search_page(SearchPage page) {
  std::lock_guard lock(mu_);
  search_page_ = std::move(page);
}

// Makes 63 members: Ada, 57 numbered ones, then the other five of the default roster. Bob comes
// 62nd, right after Jim Bob, so a page that shows only the start of the list leaves him out.
std::vector<Member> ConsoleState::long_roster() {
  auto roster = default_roster();
  std::vector<Member> out{roster[0]};
  for (int i = 1; i <= 57; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    out.push_back({"Member " + n, "member" + n + "@example.com", "User", "radix"});
  }
  out.insert(out.end(), {roster[4], roster[5], roster[1], roster[2], roster[3]});
  return out;
}

}  // namespace vellumgrid::tests::calendly
