#pragma once
// What a run's result says for each way a change on the fixture console ends: the
// workflows' failure text, and the older scripts' result object.
#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "console_state.hpp"

namespace vellumgrid::tests::calendly {

// A members-page case's outcome in the terms of a saved change (a member the console
// kept as they were is a change it refused).
inline Saved saved_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::done: return Saved::done;
    case Outcome::kept: return Saved::refused;
    case Outcome::not_found: return Saved::not_found;
    case Outcome::not_shown: return Saved::not_shown;
  }
  return Saved::refused;
}

// The workflows' error for a run of `op` ("remove" or "role") on `email` that ends as
// `outcome`, "" when it succeeds; `shown` is the role the row keeps when a role change
// is not applied.
inline std::string workflow_error(Saved outcome, const std::string& op, const std::string& email,
                                  const std::string& shown = "User") {
  switch (outcome) {
    case Saved::done: return "";
    case Saved::refused:
    case Saved::unproven:
      return op == "role" ? "Role for " + email + " not applied: the row shows '" + shown + "'"
                          : "User " + email + " still appears after removal";
    case Saved::not_found: return "User with email " + email + " not found";
    case Saved::not_shown: return "The users list did not show the search for " + email;
  }
  return "?";
}

// The older scripts' result `r` of `op` on `email`, ending as `outcome`.
inline void expect_older_result(const common::json& r, Saved outcome, const std::string& op,
                                const std::string& email) {
  using common::json;
  const bool role = op == "role";
  switch (outcome) {
    case Saved::done:
      EXPECT_EQ(r.value("status", json()), role ? "changed" : "removed") << r;
      EXPECT_EQ(r.value("verified", json()), true) << r;
      break;
    case Saved::refused:
      if (role) {
        EXPECT_EQ(r.value("status", json()), "changed") << r;
        EXPECT_EQ(r.value("verified", json()), false) << r;
      } else {
        EXPECT_EQ(r.value("status", json()), "error") << r;
        EXPECT_EQ(r.value("error", json()), "User still present after removal attempt") << r;
      }
      break;
    case Saved::unproven:
      EXPECT_EQ(r.value("status", json()), "error") << r;
      EXPECT_EQ(r.value("error", json()), "Removal not verified: The users list did not show the search for " + email)
          << r;
      break;
    case Saved::not_found:
      EXPECT_EQ(r.value("status", json()), "skipped") << r;
      EXPECT_EQ(r.value("reason", json()), "User not found in Calendly") << r;
      break;
    case Saved::not_shown:
      EXPECT_EQ(r, (json{{"status", "error"},
                         {"error", "The users list did not show the search for " + email},
                         {"email", email}}));
      break;
  }
}

}  // namespace vellumgrid::tests::calendly
