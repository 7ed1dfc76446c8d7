#pragma once
// The operating system's keychain, holding the agent's API key per workspace id.
// Linux: the Secret Service through libsecret, loaded at run time; without a reachable
// Secret Service the keychain is not usable and callers keep the key elsewhere.
#include <string>

namespace vellumgrid::common {

class Keyring {
public:
  virtual ~Keyring() = default;
  // Whether keys can be stored and read here (decided once per process).
  virtual bool usable() = 0;
  // The key stored for this workspace id; empty when none or on any failure.
  virtual std::string get(const std::string& workspace_id) = 0;
  // Stores the key for this workspace id; false when it could not be stored.
  virtual bool set(const std::string& workspace_id, const std::string& key) = 0;
};

// The keychain in use: the system's, or the one a test installed.
Keyring& keyring();
// Tests: use `replacement` instead of the system's keychain (nullptr restores it).
void set_keyring_for_tests(Keyring* replacement);

}  // namespace vellumgrid::common
