/*
 * Ties a page script's registration to an object's lifetime: the constructor keeps the identifier
 * the browser returns, and the destructor unregisters by it.
 */
#include "common/browser/new_document_script.hpp"

#include <random>

#include "common/interrupt.hpp"
#include "common/json.hpp"

namespace vellumgrid::common::browser {

std::string random_token(std::string_view prefix) {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long long> any;
  // Two 32-bit draws fill the high and low halves of the seed.
  std::mt19937_64 gen((static_cast<unsigned long long>(rd()) << 32) ^ rd());
  return std::string(prefix) + std::to_string(any(gen));
}

NewDocumentScript::NewDocumentScript(Session& driver, const std::string& source) : driver_(driver) {
  try {
    json r = driver_.execute_cdp("Page.addScriptToEvaluateOnNewDocument", {{"source", source}});
    // Without a string identifier id_ stays empty, so the destructor has nothing to remove.
    if (r.is_object() && r.contains("identifier") && r["identifier"].is_string())
      id_ = r["identifier"].get<std::string>();
  } catch (const BrowserGoneError&) {
    throw;
  } catch (const WebDriverError&) {
  }
}

// An exception leaving a destructor would terminate the program, so both kinds are caught here.
NewDocumentScript::~NewDocumentScript() {
  if (!id_ || stop_requested()) return;
  try {
    driver_.execute_cdp("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", *id_}});
  } catch (const std::exception&) {
  } catch (const StopRequested&) {
    // The flag stays set: the next step stops.
  }
}

}  // namespace vellumgrid::common::browser
