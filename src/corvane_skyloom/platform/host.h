// Facts about the running process and its host that portable code needs.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_skyloom::platform {

// The value of an environment variable as UTF-8 (read as UTF-16 on Windows), or nothing when unset.
std::optional<std::string> env_var(std::string_view name);

// The user's home folder (USERPROFILE on Windows, HOME or the password database elsewhere).
std::filesystem::path home_dir();

// Whether the process has a usable standard error stream. A Windows GUI-subsystem program
// started from Explorer has none.
bool process_has_stderr();

// Writes UTF-8 text to standard error (as wide text to a Windows console); failures are ignored.
void write_stderr(std::string_view text);

// The platform's text line end: "\r\n" on Windows, "\n" elsewhere.
std::string_view text_line_end();

bool is_windows();

}  // namespace corvane_skyloom::platform

namespace corvane_skyloom::platform {

// The broken-down local time of `time` (thread-safe).
std::tm local_time(std::time_t time);

// std::fopen for a path that may hold any Unicode characters; nullptr on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

}  // namespace corvane_skyloom::platform
