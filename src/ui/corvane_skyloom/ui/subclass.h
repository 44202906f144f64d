// Procedures put in front of a control's own window procedure, the last one added running first;
// each hands a message on with call_next.
//
//   add_subclass(edit, &my_procedure);        // my_procedure(window, message, wparam, lparam)
//   return call_next(window, message, wparam, lparam);
//
// comctl32's SetWindowSubclass does the same, but would load comctl32 into the process for it,
// which costs 1.7 MB of private memory under Wine: the program draws its own controls and needs
// nothing else from it. The chain is the control's own, held in its user data (GWLP_USERDATA,
// which a subclassed control leaves to this): it ends, and the control gets its original procedure
// back, once WM_NCDESTROY has gone through it.
#pragma once

#include <windows.h>

namespace corvane_skyloom::ui {

using SubclassProcedure = LRESULT (*)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Puts `procedure` in front of the control's procedure (and of those added before it). Returns
// false when the control cannot be subclassed (not a window of this process). The control is one
// of the system's classes, or of a class that keeps nothing in its user data.
bool add_subclass(HWND control, SubclassProcedure procedure);

// From inside a procedure of the chain: the message handed to the next one, or to the control's
// own procedure after the last.
LRESULT call_next(HWND control, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace corvane_skyloom::ui
