#include "corvane_skyloom/text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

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

namespace {

// A positive decimal number in scientific form: `digits` (the first not "0") times ten to the
// power of `exponent`, read as "d.ddd" x 10^exponent.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

// `value` (finite, > 0) correctly rounded to `count` significant digits. The C library's printf
// does this exactly; std::to_chars would too, but it drags every floating-point formatter of the
// standard library (some 170 KB) into the Windows executable.
Decimal rounded(double value, int count) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.*e", count - 1, value);
  Decimal out;
  const char* c = buffer;
  for (; *c != 'e' && *c != '\0'; ++c)
    if (*c >= '0' && *c <= '9') out.digits += *c;
  if (*c == 'e') out.exponent = std::atoi(c + 1);
  return out;
}

// A non-negative integer of any size, least significant 32 bits first: just enough arithmetic to
// compare a decimal with a binary fraction exactly.
class BigNumber {
 public:
  explicit BigNumber(std::uint64_t value) {
    for (; value != 0; value >>= 32)
      words_.push_back(static_cast<std::uint32_t>(value));
  }

  void multiply(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (auto& word : words_) {
      carry += static_cast<std::uint64_t>(word) * factor;
      word = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    if (carry != 0) words_.push_back(static_cast<std::uint32_t>(carry));
  }

  void multiply_by_power_of_ten(int power) {
    for (; power >= 9; power -= 9)
      multiply(1000000000);
    for (; power > 0; --power)
      multiply(10);
  }

  void multiply_by_power_of_two(int power) {
    words_.insert(words_.begin(), static_cast<std::size_t>(power / 32), 0);
    if (power % 32 != 0) multiply(std::uint32_t{1} << (power % 32));
  }

  // -1, 0 or 1 as this is less than, equal to or greater than `other`.
  int compare(const BigNumber& other) const {
    if (words_.size() != other.words_.size()) return words_.size() < other.words_.size() ? -1 : 1;
    for (std::size_t i = words_.size(); i-- > 0;) {
      if (words_[i] != other.words_[i]) return words_[i] < other.words_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  std::vector<std::uint32_t> words_;  // no leading zero words, so sizes compare
};

// The sign of `decimal` - `units` * 2^`power`, worked out exactly.
int compare(const Decimal& decimal, std::uint64_t units, int power) {
  BigNumber left(std::stoull(decimal.digits));
  BigNumber right(units);
  const int decimal_power = decimal.exponent - static_cast<int>(decimal.digits.size()) + 1;
  if (decimal_power > 0) left.multiply_by_power_of_ten(decimal_power);
  if (decimal_power < 0) right.multiply_by_power_of_ten(-decimal_power);
  if (power > 0) right.multiply_by_power_of_two(power);
  if (power < 0) left.multiply_by_power_of_two(-power);
  return left.compare(right);
}

// `value` (finite, > 0) as mantissa * 2^exponent, the mantissa of 53 bits unless subnormal.
struct Binary {
  std::uint64_t mantissa = 0;
  int exponent = 0;
};

Binary binary(double value) {
  Binary out;
  const double fraction = std::frexp(value, &out.exponent);
  out.mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  out.exponent -= 53;
  for (; out.exponent < -1074; ++out.exponent)
    out.mantissa >>= 1;
  return out;
}

// Whether `decimal` reads back as `value` under round-to-nearest, ties-to-even: it lies between
// the midpoints to the neighbouring doubles, on one of them only if the mantissa is even. Worked
// out exactly, because the C library's strtod is not always correctly rounded (MinGW's misreads
// some decimals next to a power of two).
bool reads_back(const Decimal& decimal, double value) {
  const Binary exact = binary(value);
  // The midpoints in units of 2^(exponent - 2); just above a power of two the lower neighbour is
  // half as far as the upper one.
  const bool power_of_two = exact.mantissa == std::uint64_t{1} << 52 && exact.exponent > -1074;
  const int low = compare(decimal, 4 * exact.mantissa - (power_of_two ? 1 : 2), exact.exponent - 2);
  const int high = compare(decimal, 4 * exact.mantissa + 2, exact.exponent - 2);
  const bool ties_read_back = exact.mantissa % 2 == 0;
  return (low > 0 || (low == 0 && ties_read_back)) && (high < 0 || (high == 0 && ties_read_back));
}

bool above(const Decimal& decimal, double value) {
  const Binary exact = binary(value);
  return compare(decimal, exact.mantissa, exact.exponent) > 0;
}

// The next decimal of as many digits above (`up`) or below `decimal`.
Decimal neighbour(Decimal decimal, bool up) {
  std::string& digits = decimal.digits;
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != (up ? '9' : '0')) {
      digits[i] = static_cast<char>(digits[i] + (up ? 1 : -1));
      break;
    }
    digits[i] = up ? '0' : '9';
  }
  if (up && digits.front() == '0') {  // 9.99 -> 10.0
    digits.front() = '1';
    ++decimal.exponent;
  } else if (!up && digits.front() == '0') {  // 1.00 -> 0.99, which is 9.99 one power lower
    digits.assign(digits.size(), '9');
    --decimal.exponent;
  }
  return decimal;
}

// A decimal of `count` digits that reads back as `value`, the closest if there are two: the
// correctly rounded one or, just above a power of two, where the neighbour below is nearer than
// the one above, perhaps only the next decimal on the far side.
std::optional<Decimal> reading_back(double value, int count) {
  const Decimal nearest = rounded(value, count);
  if (reads_back(nearest, value)) return nearest;
  const Decimal other = neighbour(nearest, !above(nearest, value));
  if (reads_back(other, value)) return other;
  return std::nullopt;
}

// The shortest decimal that reads back as `value` (finite, > 0), the closest of those as short.
// Whatever reads back with some digits still does with more, and seventeen always do, so a
// binary search over the count finds the fewest.
Decimal shortest(double value) {
  Decimal best = rounded(value, 17);
  int fewest = 1;
  int most = 16;
  while (fewest <= most) {
    const int count = (fewest + most) / 2;
    if (auto found = reading_back(value, count)) {
      best = std::move(*found);
      most = count - 1;
    } else {
      fewest = count + 1;
    }
  }
  return best;
}

}  // namespace

std::string format_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  const bool negative = value < 0;
  Decimal decimal = shortest(std::fabs(value));
  while (decimal.digits.size() > 1 && decimal.digits.back() == '0')
    decimal.digits.pop_back();
  const std::string& digits = decimal.digits;
  const int exponent = decimal.exponent;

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

std::string trim(std::string_view text, std::string_view space) {
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

std::string date_text(const std::tm& time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", time.tm_year + 1900, time.tm_mon + 1,
                time.tm_mday);
  return text;
}

std::string clock_text(const std::tm& time) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", time.tm_hour, time.tm_min, time.tm_sec);
  return text;
}

}  // namespace corvane_skyloom::text
