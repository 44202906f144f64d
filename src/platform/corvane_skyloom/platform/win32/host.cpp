/*
 * Answers the program's questions about its Windows host: environment, home folder, executable
 * path, system version, standard error, thread names, local time and file streams. Text is UTF-8
 * towards the callers and is widened or narrowed around the wide Win32 calls. Functions that newer
 * or undocumented-by-header system calls depend on are looked up at run time, and their absence is
 * tolerated. Apart from the name kept for each thread and one cached function pointer, the
 * functions share no state and can be called in any order.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform {
namespace {

// The kernel's own version: GetVersionEx answers what the manifest lets the program see.
struct KernelVersion {
  unsigned long major = 0, minor = 0, build = 0;
  bool known = false;
};

KernelVersion kernel_version() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  KernelVersion out;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC proc = ntdll != nullptr ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
  // Every failure here returns the default value with `known` false, which os_release reports as
  // "unknown".
  if (proc == nullptr) return out;
  OSVERSIONINFOW info{};
  // The call reads this size to recognise the structure, so it must be set beforehand.
  info.dwOSVersionInfoSize = sizeof(info);
  if (reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(proc))(&info) != 0) return out;
  out = {info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber, true};
  return out;
}

}  // namespace

// An unset variable gives nothing, while one that is set but empty gives an empty string; home_dir
// tests for both.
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
  // The first call counts the terminator and the second does not: for "abc", needed is 4 and
  // written is 3. If the variable grew in between, written is the new required size, and the
  // length is held to needed - 1.
  value.resize(written < needed ? written : needed - 1);
  return win32::narrow(value);
}

std::filesystem::path home_dir() {
  if (auto profile = env_var("USERPROFILE"); profile && !profile->empty()) {
    return std::filesystem::path(win32::widen(*profile));
  }
  // HOMEDRIVE and HOMEPATH are two halves of one path, such as C: and \Users\name, so they are
  // used only when both are set.
  const auto drive = env_var("HOMEDRIVE");
  const auto path = env_var("HOMEPATH");
  if (drive && path) return std::filesystem::path(win32::widen(*drive + *path));
  return std::filesystem::path(L"C:\\");
}

// A program without a console may have no handle at all, and a handle that is no longer usable
// shows up as an unknown file type.
bool process_has_stderr() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void write_stderr(std::string_view text) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console, which takes UTF-16. A file or pipe receives the
  // bytes unchanged through WriteFile below.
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

std::filesystem::path executable_path() {
  // MAX_PATH is no limit for long-path-aware processes: grow until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "GetModuleFileNameW");
    }
    // A cut-off name returns the full buffer size, so only a smaller length proves that the name
    // fitted.
    if (length < size) {
      buffer.resize(length);
      break;
    }
    // Doubling from 260 reaches 33280 on the eighth try; a name that does not fit there ends in an
    // exception instead of further growth.
    if (buffer.size() >= 32768) {
      throw std::system_error(ERROR_INSUFFICIENT_BUFFER, std::system_category(),
                              "GetModuleFileNameW");
    }
    buffer.resize(buffer.size() * 2);
  }
  std::filesystem::path path(buffer);
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(path, error);
  // When links cannot be resolved, the path as Windows reported it is still returned.
  return error ? path : resolved;
}

namespace {
thread_local char thread_name[32] = "";
}  // namespace

// The view points into the calling thread's own buffer: it must not outlive that thread, and a
// later set_current_thread_name changes what it shows.
std::string_view current_thread_name() {
  return thread_name;
}

void set_current_thread_name(std::string_view name) {
  // At most 31 bytes are kept, leaving room for the terminator. Windows is given the uncut name
  // further down.
  const std::size_t kept = std::min(name.size(), sizeof thread_name - 1);
  std::memcpy(thread_name, name.data(), kept);
  thread_name[kept] = '\0';
  // SetThreadDescription exists from Windows 10 1607 on; look it up rather than require it.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // The lookup runs once per process, at the first call, and its result is shared by all threads.
  static const auto set_description = [] {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(proc));
  }();
  if (set_description == nullptr) return;
  set_description(GetCurrentThread(), win32::widen(name).c_str());
}

std::string os_name() {
  return "Windows";
}

std::string os_release() {
  const KernelVersion version = kernel_version();
  if (!version.known) return "unknown";
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.build);
}

}  // namespace corvane_skyloom::platform

namespace corvane_skyloom::platform {

// The result is written to the caller's own structure, not to a buffer shared between calls.
std::tm local_time(std::time_t time) {
  std::tm out{};
  localtime_s(&out, &time);
  return out;
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return _wfopen(path.c_str(), win32::widen(mode).c_str());
}

// With FILE_APPEND_DATA and no FILE_WRITE_DATA, the system itself places each write at the end of
// the file, even when others append too.
std::FILE* open_shared_append(const std::filesystem::path& path) {
  // _wfopen shares reading and writing but not deleting, which also forbids renaming the file
  // while it is open; the handle is therefore opened here and wrapped in a stream.
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // CreateFileW does not set errno, so it is filled in here for callers that expect fopen's way
    // of failing.
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return nullptr;
  }
  // On success the descriptor owns the handle, and later the stream owns the descriptor, so each
  // failure below closes just the outermost owner.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
  if (fd == -1) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "ab");
  if (file == nullptr) _close(fd);  // closes the handle too
  return file;
}

}  // namespace corvane_skyloom::platform
