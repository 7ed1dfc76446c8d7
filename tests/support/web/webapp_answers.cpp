/*
 * Chooses a reply from the request's path and its workspace value alone, and keeps no state. A
 * workspace not named under its path falls through to the plain acceptance at the end, so
 * "upload413" refuses the file but not a save.
 */
#include "support/web/webapp_answers.hpp"

#include <chrono>
#include <thread>

namespace vellumgrid::testsupport {

Reply webapp_answer(const RecordedRequest& request) {
  const std::string workspace = request.query_value("workspace");
  if (request.path == "/api/upload") {
    if (workspace == "upload413") return Reply::json(R"J({"error": {"message": "File is too large (max 5 MB)"}})J", 413);
  } else if (request.path == "/api/save") {
    if (workspace == "answer422") return Reply::json(R"({"message": "Email column not found"})", 422);
    if (workspace == "answer422xhr") return Reply::text("Duplicate e-mail addresses in rows 3 and 7\n", 422);
    if (workspace == "answer500")
      return Reply::html("<!doctype html><title>Server Error</title><h1>Something went wrong</h1>", 500);
    if (workspace == "answerdrop") return Reply::dropped();
    if (workspace == "answerlate" || workspace == "slowsaved") {
      // Real time on a server thread, which a scaled clock does not shorten; "slowsaved" then
      // falls through to acceptance.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (workspace == "answerlate") return Reply::json(R"({"message": "Nothing was imported"})", 422);
    }
    if (workspace == "formrefused") return Reply::json(R"({"detail": "Unsupported file type"})", 422);
    if (workspace == "formsaved")
      return Reply::redirect(request.query_value("return_to") + "?open=" + request.query_value("connection") +
                             "&after=saved", 303);
  }
  return Reply::json("{}");
}

}  // namespace vellumgrid::testsupport
