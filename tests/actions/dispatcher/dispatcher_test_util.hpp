#pragma once
// Shared set-up of the dispatcher tests: a temporary home, the configuration pointed at
// it, and a helper that runs one pass on its own event loop.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "actions/dispatcher.hpp"
#include "common/config.hpp"
#include "common/json.hpp"

namespace vellumgrid::testing {

namespace fs = std::filesystem;
using common::json;

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vg-dispatch-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// Points the configuration's directories at `root` and binds the dispatcher's paths.
inline void point_config_at(const fs::path& root) {
  auto& cfg = common::config();
  cfg.VELLUMGRID_HOME_DIR = root / "home";
  cfg.LOGS_DIR = root / "home" / "logs";
  cfg.ARTIFACTS_DIR = root / "home" / "artifacts";
  cfg.BROWSER_PROFILE_DIR = root / "home" / "profile";
  cfg.INTEGRATION_LOGIN_URLS.clear();
  actions::rebind_paths_from_config();
}

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::vector<json> read_audit() {
  std::vector<json> out;
  for (const auto& line : read_lines(actions::AUDIT_LOG_PATH())) out.push_back(json::parse(line));
  return out;
}

struct PassOutcome {
  std::optional<json> counts;
  std::exception_ptr error;
  std::string error_text() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
};

// Runs one pass to its end on `ctx`. `alongside` may start more work on the same loop (it
// gets the loop and the signal that cancels the pass). A client whose connections live on
// the loop (the real backend client) must be destroyed before the loop.
template <class Api>
PassOutcome run_pass_on(boost::asio::io_context& ctx, Api& api, const json& metadata = json::object(),
                        std::function<void(boost::asio::io_context&, boost::asio::cancellation_signal&)> alongside = {}) {
  boost::asio::cancellation_signal cancel;
  PassOutcome out;
  boost::asio::co_spawn(ctx, actions::process_pending_operations(api, metadata),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, json counts) {
                          if (e)
                            out.error = e;
                          else
                            out.counts = std::move(counts);
                        }));
  if (alongside) alongside(ctx, cancel);
  ctx.restart();
  ctx.run();
  return out;
}

// The same on a loop of its own.
template <class Api>
PassOutcome run_pass(Api& api, const json& metadata = json::object(),
                     std::function<void(boost::asio::io_context&, boost::asio::cancellation_signal&)> alongside = {}) {
  boost::asio::io_context ctx;
  return run_pass_on(ctx, api, metadata, std::move(alongside));
}

}  // namespace vellumgrid::testing
