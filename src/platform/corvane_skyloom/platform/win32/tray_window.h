// What the tray icon's hidden window answers to, for code that drives it through messages (the
// shell does, and so do the tests).
#pragma once

#include <windows.h>

namespace corvane_skyloom::platform::win32 {

// The message-only window that owns the icon (find it with FindWindowExW(HWND_MESSAGE, ...)); its
// title is the icon's internal name.
inline constexpr wchar_t TRAY_WINDOW_CLASS[] = L"CorvaneSkyloomTrayWindow";
// The icon's id with that window (no GUID: a GUID ties the icon to the executable's path).
inline constexpr UINT TRAY_ICON_ID = 1;
// The shell's callback message; LOWORD(lParam) is the event (NOTIFYICON_VERSION_4).
inline constexpr UINT TRAY_CALLBACK_MESSAGE = WM_APP + 1;
// Menu item i (from 0) has command id TRAY_FIRST_COMMAND + i; WM_COMMAND with it runs the item.
inline constexpr UINT TRAY_FIRST_COMMAND = 100;

}  // namespace corvane_skyloom::platform::win32
