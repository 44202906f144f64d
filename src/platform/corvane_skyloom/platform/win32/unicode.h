// UTF-8 <-> UTF-16 at the Win32 boundary. Windows build only.
#pragma once

#include <string>
#include <string_view>

namespace corvane_skyloom::platform::win32 {

// Ill-formed input is converted with U+FFFD replacement characters, never rejected.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace corvane_skyloom::platform::win32
