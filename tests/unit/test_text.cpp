#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "corvane_skyloom/text.h"

namespace text = corvane_skyloom::text;

TEST(FormatDouble, ShortestRoundTripWithPythonLikeNotation) {
  struct Row {
    double value;
    const char* expected;
  };
  const Row rows[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-152.25, "-152.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},  // last plain fraction
      {0.00001, "1e-05"},  // first with an exponent
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(text::format_double(row.value), row.expected);
  }
}

namespace {

// The significant digits (no leading or trailing zeros) and the power of ten of the first one, of
// a decimal in any of the notations "-0.00123", "152.25", "1.5e+16".
std::pair<std::string, int> significant(const std::string& decimal) {
  std::string mantissa = decimal.substr(0, decimal.find('e'));
  int exponent =
      mantissa.size() < decimal.size() ? std::stoi(decimal.substr(mantissa.size() + 1)) : 0;
  if (mantissa.front() == '-') mantissa.erase(0, 1);
  const std::size_t point = mantissa.find('.');
  std::string digits = mantissa;
  if (point != std::string::npos) digits.erase(point, 1);
  exponent += static_cast<int>(point == std::string::npos ? mantissa.size() : point) - 1;
  const std::size_t first = digits.find_first_not_of('0');
  exponent -= static_cast<int>(first);
  digits = digits.substr(first, digits.find_last_not_of('0') - first + 1);
  return {digits, exponent};
}

}  // namespace

// The digits must be those of the standard library's shortest form: the fewest that read back
// and, of those, the closest. Powers of two are where a correctly rounded candidate may not read
// back while the next one up does; the random values cover the rest, subnormals included.
TEST(FormatDouble, DigitsAreTheStandardShortestRoundTrip) {
  std::vector<double> values;
  for (int power = -1074; power <= 1023; ++power) {
    const double two = std::ldexp(1.0, power);
    values.insert(values.end(), {two, std::nextafter(two, 0.0), std::nextafter(two, INFINITY)});
  }
  std::mt19937_64 random(20261215);
  for (int i = 0; i < 10000; ++i) {
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value) && value != 0.0) values.push_back(value);
    values.push_back(static_cast<double>(random() % 100000000) / 1000.0 + 0.001);
  }
  values.push_back(std::numeric_limits<double>::max());
  values.push_back(std::numeric_limits<double>::denorm_min());

  int mismatches = 0;
  for (const double value : values) {
    if (value == 0.0) continue;  // nextafter(5e-324, 0)
    char buffer[64];
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const std::string expected(buffer, end);
    const std::string formatted = text::format_double(value);
    if (significant(formatted) != significant(expected) || (formatted[0] == '-') != (value < 0)) {
      ADD_FAILURE() << formatted << " for " << expected;
      if (++mismatches == 10) break;
    }
  }
}

TEST(Utf8, ValidationRejectsEveryIllFormedKind) {
  struct Row {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Row rows[] = {
      {"ascii", "plain", true},
      {"two-byte", "caf\xC3\xA9", true},
      {"four-byte", "\xF0\x9F\x9B\xAB", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x80", false},
      {"latin-1", "caf\xE9", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::is_valid_utf8(row.bytes), row.valid);
  }
}

TEST(Utf8, LengthCountsCodePoints) {
  EXPECT_EQ(text::utf8_length(""), 0u);
  EXPECT_EQ(text::utf8_length("abc"), 3u);
  EXPECT_EQ(text::utf8_length("crvn_dev_\xE2\x80\xA6"
                              "abcd"),
            14u);
  EXPECT_EQ(text::utf8_length("\xF0\x9F\x9B\xAB"), 1u);
}

TEST(Utf8, PathsKeepNonAsciiLetters) {
  const std::string name = "Jos\xC3\xA9 \xE5\xB1\xB1\xE7\x94\xB0";
  const auto path = text::path_from_utf8(name);
  EXPECT_EQ(text::path_to_utf8(path), name);
  EXPECT_EQ(text::path_to_utf8(path / "Corvane"),
            name + (path.preferred_separator == '\\' ? "\\" : "/") + "Corvane");
}

TEST(Utf8, ClipKeepsAtMostTheGivenCharacters) {
  const std::string e_acute = "\xC3\xA9";
  const std::string ellipsis = "\xE2\x80\xA6";
  const auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
      out += piece;
    return out;
  };
  const struct {
    const char* name;
    std::string text;
    std::string clipped;
  } rows[] = {
      {"empty", "", ""},
      {"200 characters stay whole", std::string(200, 'x'), std::string(200, 'x')},
      {"201 characters", std::string(201, 'x'), std::string(199, 'x') + ellipsis},
      {"two-byte letters counted once", repeat(e_acute, 200), repeat(e_acute, 200)},
      {"two-byte letters cut whole", repeat(e_acute, 250), repeat(e_acute, 199) + ellipsis},
      {"four megabytes", std::string(4 << 20, 'E'), std::string(199, 'E') + ellipsis},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string clipped = text::clip(row.text);
    EXPECT_EQ(clipped, row.clipped);
    EXPECT_TRUE(text::is_valid_utf8(clipped));
    EXPECT_EQ(text::clip(clipped), clipped);
  }
  EXPECT_EQ(text::clip("abc", 2), "a" + ellipsis);
}

TEST(Utf8, TrimUnicodeSpace) {
  const struct {
    const char* name;
    std::string text;
    std::string trimmed;
  } rows[] = {
      {"ASCII spaces and controls", " \t\r\n\v\fab c\n", "ab c"},
      {"no-break space",
       "\xC2\xA0"
       "ab\xC2\xA0",
       "ab"},
      {"U+2000 to U+200A",
       "\xE2\x80\x80\xE2\x80\x85"
       "ab\xE2\x80\x8A",
       "ab"},
      {"zero-width space is no white space",
       "\xE2\x80\x8B"
       "ab",
       "\xE2\x80\x8B"
       "ab"},
      {"U+3000 and U+FEFF",
       "\xEF\xBB\xBF\xE3\x80\x80"
       "ab\xE3\x80\x80",
       "ab"},
      {"line and paragraph separators",
       "\xE2\x80\xA8"
       "ab\xE2\x80\xA9",
       "ab"},
      {"inner spaces stay", "a\xC2\xA0 b", "a\xC2\xA0 b"},
      {"only spaces", "\xC2\xA0 \xE3\x80\x80", ""},
      {"invalid bytes are kept",
       "\xFF"
       "ab\xFF",
       "\xFF"
       "ab\xFF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::trim_unicode_space(row.text), row.trimmed);
  }
}
