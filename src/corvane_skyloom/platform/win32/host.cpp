#include <windows.h>

#include <string>

#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform {

std::optional<std::string> env_var(std::string_view name) {
  // The wide environment, so a profile folder with non-ASCII letters survives.
  const std::wstring wide_name = win32::widen(name);
  DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(needed, L'\0');
  const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  if (written == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(written < needed ? written : needed - 1);
  return win32::narrow(value);
}

std::filesystem::path home_dir() {
  if (auto profile = env_var("USERPROFILE"); profile && !profile->empty()) {
    return std::filesystem::path(win32::widen(*profile));
  }
  const auto drive = env_var("HOMEDRIVE");
  const auto path = env_var("HOMEPATH");
  if (drive && path) return std::filesystem::path(win32::widen(*drive + *path));
  return std::filesystem::path(L"C:\\");
}

bool process_has_stderr() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void write_stderr(std::string_view text) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    const std::wstring wide = win32::widen(text);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string_view text_line_end() {
  return "\r\n";
}

bool is_windows() {
  return true;
}

}  // namespace corvane_skyloom::platform

namespace corvane_skyloom::platform {

std::tm local_time(std::time_t time) {
  std::tm out{};
  localtime_s(&out, &time);
  return out;
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return _wfopen(path.c_str(), win32::widen(mode).c_str());
}

}  // namespace corvane_skyloom::platform
