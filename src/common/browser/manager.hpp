#pragma once
// The browser manager: owns one Chromium (and its chromedriver) on a profile directory.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/browser/webdriver.hpp"

namespace vellumgrid::common::browser {

class BrowserError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Where the programs are and how long to give them. The defaults are Debian's.
struct BrowserOptions {
  std::filesystem::path chromedriver = "/usr/bin/chromedriver";
  std::filesystem::path chromium = "/usr/bin/chromium";
  double start_timeout = 60;   // real seconds for chromedriver to come up
  double shutdown_grace = 10;  // real seconds for the browser to close itself before it is killed
};

// The command-line arguments the manager gives Chromium (besides its profile): no
// traffic of its own, no first-run pages; windowless and desktop-sized when headless;
// --no-sandbox only when running as root.
std::vector<std::string> chromium_arguments(bool headless);

// While the interaction lock is on, every page of the session shows a small fixed
// banner "Vellumgrid agent is working — please don't click" in its bottom-right corner,
// so an admin watching the window knows to keep their hands off. The banner lets
// pointer events through (it never intercepts the agent's own clicks), is added again
// on every page the session opens until unlocked, and is hidden while capture_screenshot
// takes its picture. cleanup_stale_overlay removes a banner (and its registration) left
// over from a run that did not unlock.
class BrowserManager {
public:
  BrowserManager();  // starts nothing
  explicit BrowserManager(BrowserOptions options);
  virtual ~BrowserManager();  // shuts down
  BrowserManager(const BrowserManager&) = delete;
  BrowserManager& operator=(const BrowserManager&) = delete;

  // Starts chromedriver and Chromium on the profile, or reuses the running browser, and
  // returns its session. VELLUMGRID_BROWSER_HEADLESS=1 forces a windowless browser. A
  // browser that went away is replaced; other arguments than the running browser's
  // start a new one. Throws BrowserError (profile held by a live browser, chromedriver
  // and Chromium of different major versions, a browser that cannot start).
  virtual Session& initialize(const std::string& integration, const std::filesystem::path& profile_dir,
                              bool headless = false,
                              std::optional<std::filesystem::path> download_dir = std::nullopt);
  // Ends the session and chromedriver; no process of this manager is left and the
  // profile is free at once. Harmless when nothing was started.
  virtual void shutdown();

  virtual void navigate_and_wait(const std::string& url,
                                 const std::optional<std::string>& ready_selector = std::nullopt,
                                 double timeout = 30);
  virtual void cleanup_stale_overlay();
  virtual void set_interaction_lock(bool locked);
  virtual void capture_screenshot(const std::string& path);
  virtual bool set_input_value(const std::vector<std::string>& selectors, const std::string& text);
  // A clickable element inside `container` matching one of `selectors` (in order of
  // preference), or nullopt when none is found within max_wait seconds.
  virtual std::optional<Element> wait_for_interactable_in_container(const Element& container,
                                                                   const std::vector<std::string>& selectors,
                                                                   double max_wait);

  Session* session() const;
  // The process group of chromedriver and its browser, or -1 when none runs.
  long process_group() const;
  bool interaction_locked() const;

protected:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumgrid::common::browser
