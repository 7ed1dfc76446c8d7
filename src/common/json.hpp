#pragma once
// JSON everywhere in the system: ordered maps, because key order is visible in
// records that other programs read.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vellumgrid::common {

using json = nlohmann::ordered_json;

// Serialises like Python's json.dumps with its defaults: ", " and ": " separators,
// ASCII-only output with lower-case \uXXXX escapes (surrogate pairs beyond the BMP),
// floats always with a decimal point or exponent (1.0, 1e+16), NaN/Infinity as Python
// writes them. Keys keep their insertion order.
std::string py_dumps(const json& value);

// Python's round(x, ndigits) for floats: round-half-even on the exact binary value.
double py_round(double x, int ndigits);

// A JSON string literal ("..." with escapes) for embedding outside text in a page
// script. Always made by the JSON library, never by hand.
std::string js_literal(std::string_view text);

// Parses text as JSON; nullopt when it is not valid JSON.
std::optional<json> try_parse_json(std::string_view text);

}  // namespace vellumgrid::common
