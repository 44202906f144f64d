// Small text helpers shared by the portable modules and the platform layer: UTF-8 paths, number
// and time formatting, trimming.
//
//   text::trim(" 42 ")                                    // "42"
//   text::date_text(tm) + " " + text::clock_text(tm)      // "2026-12-15 18:49:55"
#pragma once

#include <ctime>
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

// The most characters of a service's text (an error, a status, a flight's field, a redirect's
// host) that the program passes on to its log, windows, report or clipboard.
inline constexpr std::size_t SERVICE_TEXT_MAX_CHARS = 200;

// The text itself when it has at most `max_chars` characters; else its first `max_chars` - 1
// characters and "…", so the result has exactly `max_chars`. Never splits a UTF-8 sequence.
std::string clip(std::string_view utf8, std::size_t max_chars = SERVICE_TEXT_MAX_CHARS);

// The text without leading and trailing white space as Unicode defines it (ASCII spaces and
// controls, U+0085, no-break spaces, U+1680, U+2000-U+200A, U+2028, U+2029, U+205F, U+3000), and
// without the byte-order mark U+FEFF that pasted text may carry.
std::string trim_unicode_space(std::string_view utf8);

// The ASCII white space: space, tab, line feed, carriage return, form feed, vertical tab.
inline constexpr std::string_view ASCII_SPACE = " \t\r\n\f\v";

// `text` without the leading and trailing characters that `space` holds.
std::string trim(std::string_view text, std::string_view space = ASCII_SPACE);

// The date of a broken-down time as "YYYY-MM-DD" and its time of day as "HH:MM:SS".
std::string date_text(const std::tm& time);
std::string clock_text(const std::tm& time);

}  // namespace corvane_skyloom::text
