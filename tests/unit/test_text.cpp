#include <gtest/gtest.h>

#include <limits>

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
