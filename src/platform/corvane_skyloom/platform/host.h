// Facts about the running process and its host that portable code needs.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The absolute path of the running process's executable, links and relative parts resolved.
// Throws std::system_error when the system cannot tell.
std::filesystem::path executable_path();

// Names the calling thread for debuggers and crash dumps. Linux keeps at most 15 bytes of the
// name. Failures are ignored.
void set_current_thread_name(std::string_view name);
// The name the calling thread was given with set_current_thread_name (at most 31 bytes); empty when
// it has none. Reads only the thread's own storage, never the heap, so a crash handler may ask.
std::string_view current_thread_name();

// The operating system's name and release, for the diagnostics report: "Windows" and
// "10.0.19045" (major.minor.build as the kernel reports it, not what a compatibility shim says),
// or uname's system name and release elsewhere. "unknown" when the system cannot tell.
std::string os_name();
std::string os_release();

// The compiler and runtime the program was built with, name and version separated by one space:
// "GCC 12.2", "GCC 12.2 (MinGW-w64)", "Clang 16.0".
std::string runtime_description();

}  // namespace corvane_skyloom::platform

namespace corvane_skyloom::platform {

// The broken-down local time of `time` (thread-safe).
std::tm local_time(std::time_t time);

// std::fopen for a path that may hold any Unicode characters; nullptr on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Opens `path` for appending in binary mode, creating it when missing, while letting every other
// handle read, write, rename and delete it (on Windows: FILE_SHARE_READ | FILE_SHARE_WRITE |
// FILE_SHARE_DELETE), so that a reader or a second writer never blocks renaming it. nullptr on
// failure, with errno set.
std::FILE* open_shared_append(const std::filesystem::path& path);

}  // namespace corvane_skyloom::platform
