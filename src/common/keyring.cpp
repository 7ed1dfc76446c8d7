#include "common/keyring.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>

namespace vellumgrid::common {
namespace {

// libsecret is optional at run time: it is opened with dlopen, so a machine without it
// (or without a Secret Service) still runs, keeping the key in the settings file.
// Only opaque pointers cross this boundary; GLib's types stay on its side.
using SecretSchemaNewFn = void* (*)(const char* name, int flags, ...);
using LookupFn = char* (*)(const void* schema, void* cancellable, void** error, ...);
using StoreFn = int (*)(const void* schema, const char* collection, const char* label, const char* password,
                        void* cancellable, void** error, ...);
using PasswordFreeFn = void (*)(char* password);
using ErrorFreeFn = void (*)(void* error);

constexpr const char* kSchemaName = "com.vellumgrid.agent.ApiKey";
constexpr const char* kAttribute = "workspace_id";
constexpr int kSchemaNone = 0;
constexpr int kAttributeString = 0;

class SecretServiceKeyring : public Keyring {
public:
  bool usable() override {
    std::lock_guard lock(mu_);
    if (!usable_) usable_ = load() && probe();
    return *usable_;
  }

  std::string get(const std::string& workspace_id) override {
    if (!usable()) return {};
    std::lock_guard lock(mu_);
    void* error = nullptr;
    char* secret = lookup_(schema_, nullptr, &error, kAttribute, workspace_id.c_str(), nullptr);
    if (error != nullptr) error_free_(error);
    if (secret == nullptr) return {};
    std::string out(secret);
    password_free_(secret);
    return out;
  }

  bool set(const std::string& workspace_id, const std::string& key) override {
    if (!usable()) return false;
    std::lock_guard lock(mu_);
    const std::string label = "Vellumgrid agent API key (workspace " + workspace_id + ")";
    void* error = nullptr;
    const int ok = store_(schema_, nullptr, label.c_str(), key.c_str(), nullptr, &error, kAttribute,
                          workspace_id.c_str(), nullptr);
    if (error != nullptr) {
      error_free_(error);
      return false;
    }
    return ok != 0;
  }

private:
  bool load() {
    void* lib = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    auto schema_new = reinterpret_cast<SecretSchemaNewFn>(dlsym(lib, "secret_schema_new"));
    lookup_ = reinterpret_cast<LookupFn>(dlsym(lib, "secret_password_lookup_sync"));
    store_ = reinterpret_cast<StoreFn>(dlsym(lib, "secret_password_store_sync"));
    password_free_ = reinterpret_cast<PasswordFreeFn>(dlsym(lib, "secret_password_free"));
    // GLib comes with libsecret; dlsym on its handle searches its dependencies too.
    error_free_ = reinterpret_cast<ErrorFreeFn>(dlsym(lib, "g_error_free"));
    if (!schema_new || !lookup_ || !store_ || !password_free_ || !error_free_) return false;
    schema_ = schema_new(kSchemaName, kSchemaNone, kAttribute, kAttributeString, nullptr);
    return schema_ != nullptr;
  }

  // A lookup reaches the Secret Service over the session bus: no bus, or no service
  // on it, comes back as an error, and the keychain is not usable.
  bool probe() {
    void* error = nullptr;
    char* secret = lookup_(schema_, nullptr, &error, kAttribute, "", nullptr);
    if (secret != nullptr) password_free_(secret);
    if (error != nullptr) {
      error_free_(error);
      return false;
    }
    return true;
  }

  std::mutex mu_;
  std::optional<bool> usable_;
  void* schema_ = nullptr;
  LookupFn lookup_ = nullptr;
  StoreFn store_ = nullptr;
  PasswordFreeFn password_free_ = nullptr;
  ErrorFreeFn error_free_ = nullptr;
};

Keyring* g_replacement = nullptr;

}  // namespace

Keyring& keyring() {
  static SecretServiceKeyring system;
  if (g_replacement != nullptr) return *g_replacement;
  return system;
}

void set_keyring_for_tests(Keyring* replacement) { g_replacement = replacement; }

}  // namespace vellumgrid::common
