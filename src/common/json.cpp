#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vellumgrid::common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void put_u16(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or
// U+FFFD for a malformed sequence (one byte consumed), as the JSON library's
// "replace" mode does for text that is not valid UTF-8.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void dump_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      put_u16(out, cp);
    } else {
      const char32_t v = cp - 0x10000;
      put_u16(out, 0xD800 | (v >> 10));
      put_u16(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
}

// float.__repr__: the shortest text that reads back to the same double, in
// positional form for decimal exponents -4..15 and scientific form otherwise.
void dump_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string_view sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);

  out += sign;
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
}

void dump(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case json::value_t::number_float: dump_float(out, v.get<double>()); return;
    case json::value_t::string: dump_string(out, v.get_ref<const std::string&>()); return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        dump(out, e);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        dump_string(out, k);
        out += ": ";
        dump(out, e);
      }
      out += '}';
      return;
    }
    case json::value_t::binary: {
      // No JSON form of its own: written as the list of its bytes.
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out += ']';
      return;
    }
    case json::value_t::discarded: throw std::invalid_argument("py_dumps: discarded JSON value");
  }
}

// Rounds the exact decimal expansion int_part.frac_part half to even at `keep`
// places after the point (negative: left of it); the result as number text.
std::string round_decimal(const std::string& int_part, const std::string& frac_part, int keep) {
  const std::string all = int_part + frac_part;
  const long n = static_cast<long>(int_part.size()) + keep;  // digits kept
  if (n < 0) return "0";
  if (static_cast<std::size_t>(n) >= all.size()) return int_part + "." + frac_part;
  const auto cut = static_cast<std::size_t>(n);
  std::string kept = all.substr(0, cut);
  const char dropped = all[cut];
  const bool rest_nonzero = all.find_first_not_of('0', cut + 1) != std::string::npos;
  bool up = dropped > '5' || (dropped == '5' && rest_nonzero);
  if (dropped == '5' && !rest_nonzero) up = !kept.empty() && ((kept.back() - '0') % 2) == 1;
  if (up) {
    std::size_t j = kept.size();
    while (j > 0 && kept[j - 1] == '9') kept[--j] = '0';
    if (j == 0)
      kept.insert(kept.begin(), '1');
    else
      ++kept[j - 1];
  }
  if (kept.empty()) return "0";
  return kept + "e" + std::to_string(-keep);
}

}  // namespace

std::string py_dumps(const json& value) {
  std::string out;
  dump(out, value);
  return out;
}

double py_round(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  // Beyond these a double has nothing left to round, or rounds to zero.
  if (ndigits > 323) return x;
  if (ndigits < -308) return std::copysign(0.0, x);
  // The exact decimal value of the double (glibc prints it exactly), then decimal
  // half-even rounding on it: the same result as Python's correctly rounded dtoa.
  static thread_local char buf[1500];
  std::snprintf(buf, sizeof buf, "%.1100f", std::fabs(x));
  std::string_view text(buf);
  const auto dot = text.find('.');
  std::string r = round_decimal(std::string(text.substr(0, dot)), std::string(text.substr(dot + 1)), ndigits);
  const double v = std::strtod(r.c_str(), nullptr);
  return std::copysign(v, x);
}

std::string js_literal(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> try_parse_json(std::string_view text) {
  json v = json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace vellumgrid::common
