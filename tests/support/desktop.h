// For Win32 tests that make windows: whether this run has a desktop to make them on. Under plain
// scripts/wine-env there is none and such tests skip; scripts/wine-display gives them one.
#pragma once

#include <windows.h>

namespace skyloom_test {

inline constexpr const char* NO_DESKTOP = "no desktop (run under scripts/wine-display)";

inline bool desktop_available() {
  const HWND probe = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                     nullptr, GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

}  // namespace skyloom_test
