#pragma once
// How the imitation of the web application's server (tests/fixtures/webapp) answers what
// the page posts: the file (POST /api/upload) and the save (POST /api/save). Both are taken
// ({} with 200), except in the workspaces that ask for a refusal (see webapp.js):
//   answer422   the save: 422, {"message": "Email column not found"}
//   answer422xhr  the save: 422, "Duplicate e-mail addresses in rows 3 and 7" as plain text
//   answer500   the save: 500 with an HTML error page
//   answerdrop  the save: no answer, the connection closes
//   answerlate  the save: 422, {"message": "Nothing was imported"}, 1.5 s late
//   slowsaved   the save: taken, 1.5 s late
//   formrefused the form's save: 422, {"detail": "Unsupported file type"}
//   formsaved   the form's save: 303 to the connection's page ("return_to"), reloaded after
//               the save
//   upload413   the file: 413, {"error": {"message": "File is too large (max 5 MB)"}}
//
//   server.on("POST", "/api/(upload|save)", testsupport::webapp_answer);
#include "support/web/fixture_server.hpp"

namespace vellumgrid::testsupport {

Reply webapp_answer(const RecordedRequest& request);

}  // namespace vellumgrid::testsupport
