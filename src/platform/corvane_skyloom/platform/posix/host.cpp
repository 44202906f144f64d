/*
 * Answers questions about the process and its machine through POSIX calls, from the environment
 * and home folder to the system's name and local time. The functions stand alone, except that the
 * thread's name is stored by one and read back by another through a per-thread buffer. Most failed
 * lookups end in an empty or plain fallback value, but an executable path that cannot be resolved
 * throws.
 */
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom::platform {

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_dir() {
  // An empty HOME counts as unset; the password database is asked next, and the root folder is the
  // last resort.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return text::path_from_utf8(home);
  }
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return text::path_from_utf8(entry->pw_dir);
  }
  return std::filesystem::path("/");
}

bool process_has_stderr() {
  // F_GETFD fails on a closed descriptor, so this tells whether descriptor 2 is open without
  // writing to it.
  return fcntl(STDERR_FILENO, F_GETFD) != -1;
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string_view text_line_end() {
  return "\n";
}

bool is_windows() {
  return false;
}

std::filesystem::path executable_path() {
  std::error_code error;
  auto path = std::filesystem::canonical("/proc/self/exe", error);
  if (error) throw std::system_error(error, "cannot resolve the executable's path");
  return path;
}

namespace {
// Keeps up to 31 bytes of the name, where the kernel's copy is cut to 15. The view from
// current_thread_name() points here: it changes with the next rename and ends with the thread.
thread_local char thread_name[32] = "";
}  // namespace

void set_current_thread_name(std::string_view name) {
  const std::size_t kept = std::min(name.size(), sizeof thread_name - 1);
  std::memcpy(thread_name, name.data(), kept);
  thread_name[kept] = '\0';
  // The kernel keeps 15 bytes and a terminator; a longer name would be refused altogether.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string_view current_thread_name() {
  return thread_name;
}

std::string os_name() {
  utsname names{};
  if (uname(&names) != 0 || names.sysname[0] == '\0') return "unknown";
  return names.sysname;
}

std::string os_release() {
  utsname names{};
  if (uname(&names) != 0 || names.release[0] == '\0') return "unknown";
  return names.release;
}

}  // namespace corvane_skyloom::platform

namespace corvane_skyloom::platform {

std::tm local_time(std::time_t time) {
  std::tm out{};
  localtime_r(&time, &out);
  return out;
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::FILE* open_shared_append(const std::filesystem::path& path) {
  // POSIX never locks a file against renaming.
  return std::fopen(path.c_str(), "ab");
}

}  // namespace corvane_skyloom::platform
