#pragma once
// A generic admin console with its state on the loopback fixture server: a member table
// paged by ?page=N, an invite form and per-row delete buttons with a confirmation modal.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vellumgrid::automation::testing {

struct Member {
  std::string name;
  std::string email;
  std::string role;
  bool operator==(const Member&) const = default;
};

class ConsoleState {
public:
  ConsoleState(std::vector<Member> members, std::size_t page_size, std::vector<std::string> roles = {});

  // GET /console/users. Query: page (from 1); variant "repeat" (pages past the second
  // show page 2 again and Next never disables) or "empty" (page 2 shows no rows);
  // confirm "modal" (default), "never" (the modal never opens) or "none" (delete at
  // once); delay (milliseconds before the modal opens, default 250).
  std::string users_page(const std::map<std::string, std::string>& query) const;
  // GET /console/invite. Query: open=1 shows the form without the invite button.
  std::string invite_page(const std::map<std::string, std::string>& query = {}) const;
  // POST /console/api/invite and /console/api/remove: status and JSON body.
  std::pair<int, std::string> invite(const std::string& body);
  std::pair<int, std::string> remove(const std::string& body);

  std::vector<Member> members() const;
  std::size_t page_count() const;

private:
  mutable std::mutex mu_;
  std::vector<Member> members_;
  std::size_t page_size_;
  std::vector<std::string> roles_;
};

// The fixture's page templates and style sheet, from tests/fixtures/console/.
std::string console_file(const std::string& name);

// n members: "Member 001" <member001@console.test>, ...
std::vector<Member> numbered_members(std::size_t n, const std::string& role = "Member");

}  // namespace vellumgrid::automation::testing
