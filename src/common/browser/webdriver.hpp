#pragma once
// A thin W3C WebDriver client for chromedriver: one keep-alive connection per session,
// endpoints as one table, W3C error codes as typed errors.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vellumgrid::common::browser {

// Locator strategies, as the Python client names them.
enum class By { css_selector, xpath, tag_name, id, name, class_name, link_text, partial_link_text };

// ---- errors -----------------------------------------------------------------------
class WebDriverError : public std::runtime_error {
public:
  WebDriverError(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }  // the W3C error code

private:
  std::string code_;
};
#define VG_WEBDRIVER_ERROR(Name)             \
  class Name : public WebDriverError {       \
  public:                                    \
    using WebDriverError::WebDriverError;    \
  };
VG_WEBDRIVER_ERROR(NoSuchElementError)             // "no such element"
VG_WEBDRIVER_ERROR(StaleElementReferenceError)     // "stale element reference"
VG_WEBDRIVER_ERROR(TimeoutError)                   // "timeout", "script timeout", explicit waits
VG_WEBDRIVER_ERROR(ElementClickInterceptedError)   // "element click intercepted"
VG_WEBDRIVER_ERROR(ElementNotInteractableError)    // "element not interactable"
VG_WEBDRIVER_ERROR(InvalidSelectorError)           // "invalid selector"
VG_WEBDRIVER_ERROR(JavascriptError)                // "javascript error"
VG_WEBDRIVER_ERROR(SessionNotCreatedError)         // "session not created"
VG_WEBDRIVER_ERROR(BrowserGoneError)               // "invalid session id", connection lost, crash
#undef VG_WEBDRIVER_ERROR

class Session;

// ---- elements ---------------------------------------------------------------------
class Element {
public:
  Element() = default;
  Element(Session* session, std::string id) : session_(session), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  Session* session() const { return session_; }
  bool operator==(const Element& o) const { return id_ == o.id_; }

  std::string text() const;
  // Like the Python client's get_attribute: the property when set, else the attribute;
  // nullopt when neither exists.
  std::optional<std::string> get_attribute(const std::string& name) const;
  std::optional<std::string> get_dom_attribute(const std::string& name) const;
  json get_property(const std::string& name) const;
  bool is_displayed() const;
  bool is_enabled() const;
  std::string tag_name() const;
  void click() const;
  void clear() const;
  // Typing a file path into <input type=file> uploads that file.
  void send_keys(const std::string& text) const;
  Element find_element(By by, const std::string& value) const;
  std::vector<Element> find_elements(By by, const std::string& value) const;
  // The W3C element reference object, for script arguments.
  json to_json() const;

private:
  Session* session_ = nullptr;
  std::string id_;
};

// ---- session ----------------------------------------------------------------------
// Methods are virtual so tests can stand in a fake session where no browser is needed.
class Session {
public:
  // Attaches to an existing WebDriver session at `server_url` (e.g. "http://127.0.0.1:9515").
  Session(std::string server_url, std::string session_id);
  // Creates a new session with these capabilities. Throws SessionNotCreatedError.
  static std::unique_ptr<Session> create(const std::string& server_url, const json& capabilities);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& session_id() const { return session_id_; }
  const std::string& server_url() const { return server_url_; }

  virtual void get(const std::string& url);
  virtual std::string current_url();
  virtual std::string title();
  virtual std::string page_source();
  virtual Element find_element(By by, const std::string& value);
  virtual std::vector<Element> find_elements(By by, const std::string& value);
  // Arguments may hold element references (Element::to_json); elements in the result
  // come back as reference objects: see is_element / as_element.
  virtual json execute_script(const std::string& script, const json& args = json::array());
  bool is_element(const json& value) const;
  Element as_element(const json& value);
  // Moves the pointer onto the element and clicks it (an action sequence).
  virtual void hover_and_click(const Element& element);
  virtual std::string screenshot_png();  // PNG bytes
  virtual void save_screenshot(const std::filesystem::path& path);
  virtual void set_window_size(int width, int height);
  // Windows (tabs) of the session.
  virtual std::string window_handle();
  virtual std::vector<std::string> window_handles();
  virtual void switch_to_window(const std::string& handle);
  // A Chrome DevTools command through chromedriver (Chromium only).
  virtual json execute_cdp(const std::string& cmd, const json& params = json::object());
  // Ends the session (DELETE); errors ignored. Later commands give BrowserGoneError.
  // After an abandoned command (below) nothing is sent: chromedriver would not answer.
  virtual void quit();
  bool ended() const;
  // Once a stop request (common/interrupt.hpp) ended the wait for a command's reply, the
  // command is abandoned: it throws common::StopRequested, while chromedriver may still
  // be carrying it out (a page that never loads) and answers the session no more.
  bool command_abandoned() const;
  // quit() got no answer from chromedriver (abandoned command, time limit, gone).
  bool quit_unanswered() const;
  // What chromedriver answered when the session was created (browserVersion, ...).
  const json& capabilities() const { return capabilities_; }

  // Explicit waits: poll every 0.5 s of clock time (common/clock.hpp) until `timeout`
  // seconds passed, then TimeoutError. No-such-element and stale answers count as "not
  // yet"; other errors end the wait.
  Element wait_for_present(By by, const std::string& value, double timeout);
  std::vector<Element> wait_for_all_present(By by, const std::string& value, double timeout);
  Element wait_for_clickable(By by, const std::string& value, double timeout);

  // Raw command: method, path relative to the session ("/url"), JSON body. Typed error
  // on a W3C error answer.
  json command(const std::string& method, const std::string& path, const json& body = nullptr);

  struct Conn;  // the kept connection (webdriver.cpp)

protected:
  Session();  // for test doubles (defined beside Conn, which must be complete)

private:
  friend class Element;
  json call(int endpoint, const std::string& element, const std::string& name, const json& body);
  Element element_from(const json& value);
  std::vector<Element> elements_from(const json& value);

  std::string server_url_;
  std::string session_id_;
  json capabilities_ = json::object();
  std::unique_ptr<Conn> conn_;
  bool unanswered_ = false;
};

}  // namespace vellumgrid::common::browser
