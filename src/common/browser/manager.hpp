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

class BrowserManager {
public:
  BrowserManager();  // starts nothing
  virtual ~BrowserManager();  // shuts down
  BrowserManager(const BrowserManager&) = delete;
  BrowserManager& operator=(const BrowserManager&) = delete;

  // Starts chromedriver and Chromium on the profile, or reuses the running browser, and
  // returns its session. VELLUMGRID_BROWSER_HEADLESS=1 forces a windowless browser.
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

protected:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumgrid::common::browser
