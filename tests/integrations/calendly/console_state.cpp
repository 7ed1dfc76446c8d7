#include "console_state.hpp"

#include <algorithm>

namespace vellumgrid::tests::calendly {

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

const std::vector<std::string>& ConsoleState::offered_roles() {
  static const std::vector<std::string> roles{"User", "Admin", "Team Manager", "Owner"};
  return roles;
}

void ConsoleState::set_members(std::vector<Member> members) {
  std::lock_guard lock(mu_);
  members_ = std::move(members);
}

std::vector<Member> ConsoleState::members() const {
  std::lock_guard lock(mu_);
  return members_;
}

std::optional<Member> ConsoleState::member(const std::string& email) const {
  std::lock_guard lock(mu_);
  for (const auto& m : members_)
    if (m.email == email) return m;
  return std::nullopt;
}

void ConsoleState::set_silent_remove(bool on) {
  std::lock_guard lock(mu_);
  silent_remove_ = on;
}

void ConsoleState::set_late_ms(int ms) {
  std::lock_guard lock(mu_);
  late_ms_ = ms;
}

std::vector<std::string> ConsoleState::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

Answer ConsoleState::handle(const std::string& method, const std::string& path, const std::string& body) {
  std::lock_guard lock(mu_);
  if (method == "GET" && path == "users") {
    json list = json::array();
    for (const auto& m : members_)
      list.push_back({{"name", m.name}, {"email", m.email}, {"role", m.role}, {"kebab", m.kebab},
                      {"missing_items", m.missing_items}});
    return {200, json{{"users", list}, {"late_ms", late_ms_}}.dump()};
  }
  if (method != "POST") return {404, R"({"error": "not found"})"};
  const auto request = common::try_parse_json(body);
  if (!request || !request->is_object() || !request->contains("email") || !(*request)["email"].is_string())
    return {400, R"({"error": "email required"})"};
  const std::string email = (*request)["email"].get<std::string>();
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.email == email; });
  if (it == members_.end()) return {404, R"({"error": "no such member"})"};
  if (path == "users/remove") {
    changes_.push_back("remove " + email);
    if (!silent_remove_) members_.erase(it);
    return {200, R"({"ok": true})"};
  }
  if (path == "users/role") {
    const auto& roles = offered_roles();
    if (!request->contains("role") || !(*request)["role"].is_string() ||
        std::find(roles.begin(), roles.end(), (*request)["role"].get<std::string>()) == roles.end())
      return {400, R"({"error": "unknown role"})"};
    it->role = (*request)["role"].get<std::string>();
    changes_.push_back("role " + email + " " + it->role);
    return {200, R"({"ok": true})"};
  }
  return {404, R"({"error": "not found"})"};
}

}  // namespace vellumgrid::tests::calendly
