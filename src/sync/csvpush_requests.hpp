#pragma once
// The web application's answer to the upload: the requests the page sends for the file and
// for the save, watched from inside the page. WebDriver reports no network traffic, so a
// page script wraps the page's fetch and XMLHttpRequest (see RequestWatch) and records
// every one of the save's requests that was refused.
//
// The save's requests are those that change data (POST, PUT, PATCH, DELETE) on the page's
// own origin, sent from the moment the file is attached (arm()) on that page. Reads
// (GET, HEAD), requests to other origins and fire-and-forget requests (`keepalive`
// fetches, beacons: analytics, logging) are never the save's, whatever their answer. One
// answered with an error status (4xx, 5xx), or failing without an answer (not stopped by
// the page itself), is a refusal.
//
// Not seen: requests the page sends through a fetch it took before the watch was in place
// (the watch is in place before the page's own scripts run where the browser allows a
// script on every new document, else from arm() on), requests of workers and frames, a
// form submitted into a frame, and an answer lost when the page leaves before it comes.
#include <optional>
#include <string>
#include <string_view>

#include "common/browser/new_document_script.hpp"
#include "common/browser/webdriver.hpp"

namespace vellumgrid::sync {

// One refused request: its HTTP status (0: no answer came), and the answer's content type
// and body (its first few thousand characters).
struct RequestRefusal {
  int status = 0;
  std::string method;
  std::string url;
  std::string content_type;
  std::string body;
};

// The server's own message in an error answer: a JSON answer's "message", "error",
// "detail" (or the like, also nested: {"error": {"message": ...}}, {"errors": [{...}]});
// a plain-text answer's text; nothing for an HTML page. Trimmed to one line of at most
// 200 characters; empty when there is none.
std::string server_message(std::string_view content_type, std::string_view body);

// The upload's error for a refusal of `what` ("the file", "the save"): "The web
// application refused the save with HTTP 422: Email column not found", or "... gave no
// answer to the save".
std::string refusal_error(const RequestRefusal& refusal, std::string_view what);

// The request watch of one upload. Built before the web application's page is opened, it
// has the watch placed in every page the browser loads from then on, before the page's
// own scripts run; it is taken out again when the watch goes.
class RequestWatch {
public:
  explicit RequestWatch(common::browser::Session& driver);
  ~RequestWatch();
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // From now on the current page's save requests count (the watch is placed now where it
  // is not yet).
  void arm();
  // What the watch has seen since arm(): the first refusal, on the armed page or on one
  // before it in this tab (kept in the tab's session storage, so a page the app loads
  // after a refusal still tells it), and how many of the save's requests on the current
  // page still await their answer (for up to a minute each: a long poll or a stream no
  // longer counts).
  struct Reading {
    std::optional<RequestRefusal> refusal;
    int unanswered = 0;
  };
  Reading read();

private:
  common::browser::Session& driver_;
  std::string token_;
  // Declared last: removed after the destructor has ended the watch in the page.
  common::browser::NewDocumentScript script_;
};

}  // namespace vellumgrid::sync
