// Request preparation and the error types: everything of the HTTP layer that needs no Beast.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cmath>

#include "actions/http_client.hpp"

namespace vellumgrid::actions {

namespace urls = boost::urls;

namespace {

// Folds only A-Z, so the match doesn't depend on the locale and bytes above ASCII must be equal as
// they stand.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// With a reason the text reads "HTTP 404 Not Found for url '...'"; without one the phrase and its
// space are left out.
std::string status_error_text(const HttpResponse& r) {
  std::string text = "HTTP " + std::to_string(r.status_code);
  if (!r.reason.empty()) text += " " + r.reason;
  return text + " for url '" + r.url + "'";
}

// Walks arrays and objects recursively and stops at the first NaN or infinity. Integers, texts,
// booleans and null pass.
bool has_non_finite_number(const common::json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (has_non_finite_number(item)) return true;
    }
  }
  return false;
}

// application/x-www-form-urlencoded, as HTML forms send it.
std::string form_encode(std::string_view text) {
  // Everything outside the unreserved set is escaped, so a literal plus can't be mistaken for a
  // space: "a b+c&d" becomes "a+b%2Bc%26d".
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(text, urls::unreserved_chars, opts);
}

}  // namespace

// Returns a copy. A header that is present but empty gives an empty string, while nullopt means it
// is absent.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// The base class is initialized first, so the text is built before the response is moved into
// response_. Keep that order. Sharing the response lets copies of the exception avoid copying the
// body.
HttpStatusError::HttpStatusError(HttpResponse response)
    : ApiError(status_error_text(response)),
      response_(std::make_shared<const HttpResponse>(std::move(response))) {}

bool is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  if (se == nullptr) return false;
  // Accepts both asio's own abort code and the generic cancelled condition.
  return se->code() == boost::asio::error::operation_aborted ||
         se->code() == boost::system::errc::operation_canceled;
}

bool is_cancellation(const std::exception_ptr& e) {
  // A null pointer means that no exception happened, so it isn't a cancellation.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancellation(ex);
  } catch (...) {
    return false;
  }
}

PreparedRequest prepare_request(std::string method, std::string url, const RequestOptions& options) {
  PreparedRequest out;
  out.method = std::move(method);

  // parse_uri demands a scheme, so a relative reference such as "/v1/tasks" fails here.
  auto parsed = urls::parse_uri(url);
  if (!parsed) throw InvalidUrlError("Invalid URL '" + url + "'");
  // The view points into `url`, which must stay alive and unmodified until the last use of `u`.
  const urls::url_view u = *parsed;
  if (u.scheme_id() == urls::scheme::https) {
    out.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    throw InvalidUrlError("Unsupported URL scheme in '" + url + "'");
  }
  if (!u.has_authority() || u.encoded_host().empty()) throw InvalidUrlError("No host in URL '" + url + "'");
  if (u.host_type() == urls::host_type::ipvfuture) throw InvalidUrlError("Unsupported host in URL '" + url + "'");

  // The connect host loses an IPv6 address's brackets and the Host header keeps them: "[::1]"
  // gives "::1" here and "[::1]" in host_header.
  out.host = u.host_type() == urls::host_type::name ? u.host_name() : u.host_address();
  out.port = out.tls ? 443 : 80;
  out.host_header = u.encoded_host();
  if (u.has_port() && !u.port().empty()) {
    const std::string port(u.port());
    unsigned long number = 0;
    for (char c : port) {
      number = number * 10 + static_cast<unsigned long>(c - '0');  // the parser admits digits only
      // Stopping at the first value above 65535 keeps a long digit string from overflowing;
      // `number` never exceeds 655359.
      if (number > 65535) break;
    }
    if (number == 0 || number > 65535) throw InvalidUrlError("Invalid port in URL '" + url + "'");
    out.port = static_cast<std::uint16_t>(number);
    out.host_header += ":" + std::string(u.port());
  }

  // The request line needs a path, so an empty one becomes "/". The encoded forms are used so that
  // existing escapes are sent unchanged.
  out.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  bool has_query = u.has_query();
  std::string added;
  for (const auto& [key, value] : options.params) {
    // Each pair contributes at least "=", so `added` is empty only before the first one. Order and
    // repeated keys are kept.
    if (!added.empty()) added += '&';
    added += form_encode(key) + "=" + form_encode(value);
  }
  if (!options.params.empty()) {
    // With b=2 added, "?a=1" becomes "?a=1&b=2" and a bare "?" becomes "?b=2", without a stray
    // "&".
    if (has_query && !query.empty()) query += '&';
    query += added;
    has_query = true;
  }
  if (has_query) out.target += "?" + query;

  // The URL for error texts: as given (fragment dropped), with the parameters added.
  std::string shown(u.buffer().substr(0, u.buffer().size() - (u.has_fragment() ? u.encoded_fragment().size() + 1 : 0)));
  // Joins with "&" after a non-empty query, with nothing after a bare "?", and with "?" when there
  // was no query.
  if (!options.params.empty()) shown += (u.has_query() && !u.encoded_query().empty() ? "&" : (u.has_query() ? "" : "?")) + added;
  out.url = std::move(shown);

  if (options.json) {
    // Must run before dump(), which would write a non-finite number as null instead of failing.
    if (has_non_finite_number(*options.json)) {
      throw EncodeError("Request body has no JSON form: a number is not finite");
    }
    try {
      out.body = options.json->dump();
    } catch (const common::json::type_error&) {
      throw EncodeError("Request body has no JSON form: a text is not valid UTF-8");
    }
  }
  return out;
}

}  // namespace vellumgrid::actions
