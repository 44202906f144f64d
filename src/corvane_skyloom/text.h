// Small text helpers shared by the portable modules: UTF-8 paths and number formatting.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane_skyloom::text {

// A path from UTF-8 text and back, independent of the Windows ANSI code page.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// The shortest text that reads back as the same double, with a ".0" for whole numbers and an
// exponent ("1e+16", "1e-05") outside 1e-4 <= |x| < 1e16: "0.5", "1.0", "-152.25", "inf", "nan".
std::string format_double(double value);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points > U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The number of Unicode code points in well-formed UTF-8 text (bytes otherwise counted singly).
std::size_t utf8_length(std::string_view utf8);

}  // namespace corvane_skyloom::text
