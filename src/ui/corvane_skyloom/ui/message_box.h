// A system message box in the look of the system's own dialogs.
//
//   if (message_box(hwnd(), L"Unpair?", L"Corvane Skyloom", MB_YESNO) == IDYES) ...
//
// The process runs without the common controls' visual styles, since it draws its own controls;
// a message box gets them for as long as it is open (and the common controls are loaded then, not
// at start).
#pragma once

#include <windows.h>

#include <string>

namespace corvane_skyloom::ui {

// MessageBoxW's answer.
int message_box(HWND owner, const std::wstring& text, const std::wstring& title, UINT flags);

}  // namespace corvane_skyloom::ui
