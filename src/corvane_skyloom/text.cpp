#include "corvane_skyloom/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace corvane_skyloom::text {

std::filesystem::path path_from_utf8(std::string_view utf8) {
  std::u8string bytes(utf8.size(), u8'\0');
  for (std::size_t i = 0; i < utf8.size(); ++i)
    bytes[i] = static_cast<char8_t>(utf8[i]);
  return std::filesystem::path(bytes);
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string bytes = path.u8string();
  return std::string(bytes.begin(), bytes.end());
}

std::string format_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits and decimal exponent, from the scientific form "d.ddde±x".
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  const bool negative = scientific.front() == '-';
  if (negative) scientific.erase(0, 1);
  const auto e = scientific.find('e');
  std::string digits = scientific.substr(0, e);
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());

  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    // Plain notation: "0.000ddd", "ddd.ddd" or "ddd000.0".
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return out;
  }
  // Exponent notation with at least two exponent digits, as "1e-05" or "1.5e+16".
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  const int magnitude = exponent < 0 ? -exponent : exponent;
  out += exponent < 0 ? "e-" : "e+";
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

namespace {

// Length of the UTF-8 sequence starting at `i`, or 0 when it is not well formed.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return 0;
  if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::size_t utf8_length(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++count) {
    const std::size_t length = utf8_sequence_length(utf8, i);
    i += length == 0 ? 1 : length;
  }
  return count;
}

namespace {

// The code point of the well-formed sequence at `i` and its length; a malformed byte counts as
// one character of its own (code point U+FFFD).
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view utf8, std::size_t i) {
  const std::size_t length = utf8_sequence_length(utf8, i);
  if (length == 0) return {0xFFFD, 1};
  std::uint32_t code = static_cast<unsigned char>(utf8[i]);
  if (length > 1) {
    code &= 0xFF >> (length + 1);
    for (std::size_t k = 1; k < length; ++k)
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
  }
  return {code, length};
}

bool is_unicode_space(std::uint32_t code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 ||
         code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
         code == 0x202F || code == 0x205F || code == 0x3000 || code == 0xFEFF;
}

}  // namespace

std::string clip(std::string_view utf8, std::size_t max_chars) {
  if (max_chars == 0) return {};
  std::size_t count = 0;
  std::size_t keep = 0;  // bytes of the first max_chars - 1 characters
  for (std::size_t i = 0; i < utf8.size(); ++count) {
    if (count == max_chars - 1) keep = i;
    if (count == max_chars) return std::string(utf8.substr(0, keep)) + "\xE2\x80\xA6";
    const std::size_t length = utf8_sequence_length(utf8, i);
    i += length == 0 ? 1 : length;
  }
  return std::string(utf8);
}

std::string trim_unicode_space(std::string_view utf8) {
  std::size_t start = 0;
  while (start < utf8.size()) {
    const auto [code, length] = code_point_at(utf8, start);
    if (!is_unicode_space(code)) break;
    start += length;
  }
  // From the front, remembering where the last character that is not a space ends.
  std::size_t end = start;
  for (std::size_t i = start; i < utf8.size();) {
    const auto [code, length] = code_point_at(utf8, i);
    i += length;
    if (!is_unicode_space(code)) end = i;
  }
  return std::string(utf8.substr(start, end - start));
}

}  // namespace corvane_skyloom::text
