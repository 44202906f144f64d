// Private files on Windows: the file is created with an access list that grants the current user
// full access and nobody else anything, marked protected so that it inherits nothing from the
// folder, then moved over the target.
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>

#include "corvane_skyloom/platform/private_file.h"
#include "corvane_skyloom/platform/win32/handle.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform {
namespace {

using UniqueHandle = win32::Handle;
template <typename T>
using LocalPtr = win32::Local<T>;

// Callers read GetLastError() before any cleanup and pass the code in, because closing or deleting
// a file can overwrite it. The system category turns the code into Windows' own message text.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path, DWORD error) {
  throw std::filesystem::filesystem_error(
      what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

// "D:P(A;;FA;;;<user SID>)": a protected list with one entry, full access for the user of this
// process. Nothing when the user's SID cannot be found.
LocalPtr<void> owner_only_descriptor() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return nullptr;
  const UniqueHandle token(raw_token);
  DWORD size = 0;
  // This first call has no buffer and is meant to fail; it only reports the size. The size varies
  // because the SID lies behind the TOKEN_USER struct in the same block.
  GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
  if (size == 0) return nullptr;
  std::string buffer(size, '\0');
  if (!GetTokenInformation(raw_token, TokenUser, buffer.data(), size, &size)) return nullptr;
  // The Sid pointer points into `buffer`, so the buffer must stay alive and unchanged until the
  // SID has been converted to text.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* raw_sid = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &raw_sid)) return nullptr;
  const LocalPtr<wchar_t> sid(raw_sid);
  const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid.get()) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return nullptr;
  }
  return LocalPtr<void>(descriptor);
}

// Temporary files are named "<file>.<process id>.<counter>.tmp".
bool is_temporary_of(const std::wstring& file_name, const std::wstring& candidate) {
  constexpr std::wstring_view suffix = L".tmp";
  // For file "a.json" and candidate "a.json.412.7.tmp" (16 characters) the middle starts at 7 and
  // is 16 - 6 - 1 - 4 = 5 long: "412.7". In "a.json.tmp" prefix and suffix share a dot, so the
  // length wraps to a huge value and substr yields "tmp", which has no dot and is turned down.
  if (!candidate.starts_with(file_name + L".") || !candidate.ends_with(suffix)) return false;
  const std::wstring_view middle = std::wstring_view(candidate).substr(
      file_name.size() + 1, candidate.size() - file_name.size() - 1 - suffix.size());
  const auto dot = middle.find(L'.');
  const auto digits = [](std::wstring_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
  };
  // Splitting at the first dot leaves any further dot in the second part, where it fails the digit
  // test: "412.7.9" does not match.
  return dot != std::wstring_view::npos && digits(middle.substr(0, dot)) &&
         digits(middle.substr(dot + 1));
}

// A new file next to `path` under a name no other writer uses.
std::pair<std::wstring, UniqueHandle> create_temp(const std::filesystem::path& path,
                                                  SECURITY_ATTRIBUTES* security) {
  // Shared by all threads of the process, so two writers draw different numbers; the process id
  // keeps processes apart.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    const std::wstring name = path.wstring() + L"." + std::to_wstring(GetCurrentProcessId()) +
                              L"." + std::to_wstring(counter.fetch_add(1)) + L".tmp";
    // CREATE_NEW fails on an existing file instead of opening it, so a leftover with the same name
    // keeps its contents and the next number is tried. Share mode 0 keeps others from opening the
    // file while it is written.
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return {name, UniqueHandle(handle)};
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS || attempt >= 100) fail("cannot create file", path, error);
  }
}

}  // namespace

// Writes the whole content to a temporary file beside the target, flushes and closes it, then
// renames it over the target. The target is untouched until that last step, so an earlier failure
// leaves the old content in place. Empty `bytes` give an empty file.
void write_through_temp(const std::filesystem::path& path, std::string_view bytes,
                        bool owner_only) {
  // Without a descriptor the file gets the folder's default access (the profile folder is the
  // user's own); the write itself must not fail for that.
  const LocalPtr<void> descriptor = owner_only ? owner_only_descriptor() : nullptr;
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof(security);
  security.lpSecurityDescriptor = descriptor.get();
  security.bInheritHandle = FALSE;

  auto [temp_name, file] = create_temp(path, descriptor ? &security : nullptr);
  // The handle shares nothing, not even deletion, so it must be closed before DeleteFileW can
  // remove the file.
  const auto discard = [&temp_name, &file]() {
    file.reset();
    DeleteFileW(temp_name.c_str());
  };

  std::size_t done = 0;
  while (done < bytes.size()) {
    // Pieces of at most 1 MiB keep the size within a DWORD: 2,500,000 bytes go out as 1,048,576 +
    // 1,048,576 + 402,848 when each write is complete. A short write is continued from where it
    // stopped.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      const DWORD error = written == 0 && GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError();
      discard();
      fail("cannot write file", path, error);
    }
    done += written;
  }
  // Flushed before the rename, so the target's name does not come to stand for data that has not
  // reached the disk.
  if (!FlushFileBuffers(file.get())) {
    const DWORD error = GetLastError();
    discard();
    fail("cannot write file", path, error);
  }
  // Closed before the move, which would otherwise meet a sharing violation on our own handle.
  file.reset();
  if (!MoveFileExW(temp_name.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(temp_name.c_str());
    fail("cannot replace file", path, error);
  }
}

// Adds to the file in place, with no temporary copy: the file must exist already, and a failure
// partway leaves the bytes appended so far. Append access without general write access puts each
// write at the end; others may read meanwhile but not open it for writing.
void append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE raw = CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) fail("cannot open file", path, GetLastError());
  const UniqueHandle file(raw);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      fail("cannot write file", path, GetLastError());
    }
    done += written;
  }
  if (!FlushFileBuffers(file.get())) fail("cannot write file", path, GetLastError());
}

// Compares the two names as text, case included, without touching the disk.
bool is_temporary_name(const std::filesystem::path& file_name,
                       const std::filesystem::path& candidate) {
  return is_temporary_of(file_name.wstring(), candidate.wstring());
}

}  // namespace corvane_skyloom::platform
