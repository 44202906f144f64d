// What a screen reader is told of a control (Microsoft Active Accessibility): its role and name,
// answered to the control's WM_GETOBJECT, with its state, place, value and default action read
// from the control. Owner-drawn buttons and drawings have nothing else to tell a screen reader.
//
//   case WM_GETOBJECT:
//     if (auto answer = ui::answer_get_object(control, wparam, lparam, ROLE_SYSTEM_PUSHBUTTON,
//                                             L"Open Corvane")) return *answer;
#pragma once

#include <windows.h>

#include <oleacc.h>

#include <optional>
#include <string>

namespace corvane_skyloom::ui {

// A new reference to the object a screen reader is given for `control`.
IAccessible* announce(HWND control, long role, std::wstring name);

// The reply to WM_GETOBJECT for the control's client object, announced as `role` (a ROLE_SYSTEM_*
// value) named `name`; nullopt for any other object, which the control's own procedure answers.
std::optional<LRESULT> answer_get_object(HWND control, WPARAM wparam, LPARAM lparam, long role,
                                         const std::wstring& name);

}  // namespace corvane_skyloom::ui
