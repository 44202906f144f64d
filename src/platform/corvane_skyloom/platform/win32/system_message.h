// The system's own text for a Win32 error code, for the program's error messages. Windows build
// only; include after <windows.h>.
//
//   throw RunKeyError("[WinError " + std::to_string(code) + "] " + win32::system_message(code));
#pragma once

#include <string>
#include <string_view>

#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform::win32 {

// FormatMessage's text without its trailing line end; empty where the system has none (Wine often
// has none).
inline std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace corvane_skyloom::platform::win32
