/*
 * Renders the console's HTML pages from template files and applies invite and delete requests to
 * one member list in memory. Page requests fill the {{...}} placeholders of a template from the
 * query and the current list; API requests parse a JSON body, change the list and answer with a
 * status and a JSON body. A change therefore shows in the next page rendered. One mutex guards the
 * list, so requests may arrive on several threads.
 */
#include "console_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vellumgrid::automation::testing {

using common::json;

namespace {

// Each input character is looked at once, so the & of an entity already written is not escaped
// again: "<" becomes "&lt;", not "&amp;lt;".
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, const std::string& key, const std::string& value) {
  // The search goes on behind the inserted value, so a value that contains the key is not expanded
  // again and the loop ends.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
}

std::string query_value(const std::map<std::string, std::string>& query, const std::string& key,
                        const std::string& fallback) {
  auto it = query.find(key);
  // A parameter given without a value counts as absent: "page=" yields the fallback.
  return it == query.end() || it->second.empty() ? fallback : it->second;
}

std::string error_body(const std::string& message) { return json{{"error", message}}.dump(); }

}  // namespace

std::string console_file(const std::string& name) {
  const char* root = std::getenv("VG_SOURCE_DIR");
  // The environment variable takes precedence over the compiled-in source directory.
  std::string path = std::string(root ? root : VG_SOURCE_DIR) + "/tests/fixtures/console/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Member> numbered_members(std::size_t n, const std::string& role) {
  std::vector<Member> out;
  for (std::size_t i = 1; i <= n; ++i) {
    char id[8];
    // Numbers are padded to three digits, so 7 gives "007" and 1000 stays "1000". The buffer has
    // room for seven digits.
    std::snprintf(id, sizeof id, "%03zu", i);
    out.push_back({std::string("Member ") + id, std::string("member") + id + "@console.test", role});
  }
  return out;
}

// page_size must be above zero, since the page count divides by it.
ConsoleState::ConsoleState(std::vector<Member> members, std::size_t page_size, std::vector<std::string> roles)
    : members_(std::move(members)), page_size_(page_size), roles_(std::move(roles)) {}

std::size_t ConsoleState::page_count() const {
  std::lock_guard lock(mu_);
  // Rounds up: 5 members at 2 per page give (5 + 1) / 2 = 3 pages. An empty list would give 0 and
  // is raised to one page.
  return std::max<std::size_t>(1, (members_.size() + page_size_ - 1) / page_size_);
}

std::string ConsoleState::users_page(const std::map<std::string, std::string>& query) const {
  // page_count() takes the same non-recursive mutex, so it has to be called before the lock below.
  const std::size_t pages = page_count();
  std::lock_guard lock(mu_);
  std::size_t page = 1;
  try {
    // Zero and negative pages become 1. Text that is no number makes stol throw, which leaves page
    // at 1.
    page = std::max<long>(1, std::stol(query_value(query, "page", "1")));
  } catch (const std::exception&) {
  }
  const std::string variant = query_value(query, "variant", "");
  std::size_t shown = page;
  bool last = page >= pages;
  // Only the rows fall back to page 2; the page number and the next link keep counting. With two
  // rows per page, page=5 shows the members from index 2.
  if (variant == "repeat" && page > 2) shown = 2;
  if (variant == "repeat") last = false;

  std::string rows;
  if (!(variant == "empty" && page == 2)) {
    const std::size_t begin = (shown - 1) * page_size_;
    // A page past the end starts at or beyond members_.size(), so the loop adds no rows.
    for (std::size_t i = begin; i < std::min(members_.size(), begin + page_size_); ++i) {
      const Member& m = members_[i];
      rows += "    <tr class=\"member\"><td class=\"name\">" + html_escape(m.name) + "</td><td class=\"email\">" +
              html_escape(m.email) + "</td><td class=\"role\">" + html_escape(m.role) +
              "</td><td><button type=\"button\" class=\"delete\">Delete</button></td></tr>\n";
    }
  }

  std::string next = "/console/users?page=" + std::to_string(page + 1);
  // The next link carries these settings on, so the chosen behaviour holds for the whole walk
  // through the pages.
  for (const char* key : {"variant", "confirm", "delay"}) {
    std::string value = query_value(query, key, "");
    if (!value.empty()) next += std::string("&") + key + "=" + value;
  }
  std::string confirm = query_value(query, "confirm", "modal");
  if (confirm != "never" && confirm != "none") confirm = "modal";
  long delay = 250;
  try {
    delay = std::stol(query_value(query, "delay", "250"));
  } catch (const std::exception&) {
  }

  std::string html = console_file("users.html");
  replace_all(html, "{{rows}}", rows);
  replace_all(html, "{{page}}", std::to_string(page));
  replace_all(html, "{{page_count}}", std::to_string(pages));
  // The link goes into HTML, so each & between its parameters has to become &amp;.
  replace_all(html, "{{next_href}}", html_escape(next));
  replace_all(html, "{{next_disabled}}", last ? "disabled" : "");
  replace_all(html, "{{confirm_mode}}", confirm);
  replace_all(html, "{{modal_delay_ms}}", std::to_string(delay));
  return html;
}

std::string ConsoleState::invite_page(const std::map<std::string, std::string>& query) const {
  std::lock_guard lock(mu_);
  std::string options;
  for (const auto& role : roles_)
    options += "    <option value=\"" + html_escape(role) + "\">" + html_escape(role) + "</option>\n";
  std::string html = console_file("invite.html");
  replace_all(html, "{{role_options}}", options);
  replace_all(html, "{{form_hidden}}", query_value(query, "open", "") == "1" ? "" : "hidden");
  return html;
}

std::pair<int, std::string> ConsoleState::invite(const std::string& body) {
  auto data = common::try_parse_json(body);
  if (!data || !data->is_object()) return {400, error_body("Bad request")};
  const std::string email = data->value("email", std::string());
  const std::string role = data->value("role", std::string());
  // The lock covers both the duplicate check and the insertion, so two simultaneous invites for
  // one address cannot both succeed.
  std::lock_guard lock(mu_);
  if (email.find('@') == std::string::npos) return {422, error_body("Enter a valid email address")};
  for (const auto& m : members_)
    if (m.email == email) return {409, error_body(email + " is already a member")};
  members_.push_back({email.substr(0, email.find('@')), email, role});
  return {200, json{{"email", email}, {"role", role}}.dump()};
}

std::pair<int, std::string> ConsoleState::remove(const std::string& body) {
  auto data = common::try_parse_json(body);
  if (!data || !data->is_object()) return {400, error_body("Bad request")};
  const std::string email = data->value("email", std::string());
  std::lock_guard lock(mu_);
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.email == email; });
  if (it == members_.end()) return {404, error_body("No such member")};
  members_.erase(it);
  return {200, json{{"removed", email}}.dump()};
}

std::vector<Member> ConsoleState::members() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can read it while requests go on changing
  // the list.
  return members_;
}

}  // namespace vellumgrid::automation::testing
