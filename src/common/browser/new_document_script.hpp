#pragma once
// A page script that the browser runs in every document the page loads from now on, from
// the document's first moment, for as long as the object lives; and the random token that
// marks one watch's objects in a page.
#include <optional>
#include <string>
#include <string_view>

#include "common/browser/webdriver.hpp"

namespace vellumgrid::common::browser {

// `prefix` followed by a random number, new on every call.
std::string random_token(std::string_view prefix);

// Registers `source` (Page.addScriptToEvaluateOnNewDocument) and removes it again when
// destroyed, unless a stop was requested (the browser is about to close). A browser that
// refuses it leaves it unregistered: the caller places its script on each page itself.
// A browser that has gone is an error.
class NewDocumentScript {
public:
  NewDocumentScript(Session& driver, const std::string& source);
  ~NewDocumentScript();
  NewDocumentScript(const NewDocumentScript&) = delete;
  NewDocumentScript& operator=(const NewDocumentScript&) = delete;

  bool registered() const { return id_.has_value(); }

private:
  Session& driver_;
  std::optional<std::string> id_;
};

}  // namespace vellumgrid::common::browser
