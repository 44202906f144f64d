// The base of every top-level window: registers its class once, creates the window with `this`
// stored at WM_NCCREATE, and forwards each message to the virtual `handle`, where subclasses
// dispatch to small named handlers. Nothing thrown by a handler leaves the window procedure.
#pragma once

#include <windows.h>

#include <string>

#include "corvane_skyloom/platform/win32/handle.h"

namespace corvane_skyloom::ui {

class Window {
 public:
  Window() = default;
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND hwnd() const { return hwnd_; }

  // The Window object behind `window` when it is one of this program's windows made by create(),
  // else nullptr. Interface thread.
  static Window* from(HWND window);

 protected:
  // Registers `class_name` (once per process) and creates the window, owned by `owner` when one
  // is given. Throws std::system_error.
  void create(const wchar_t* class_name, const std::wstring& title, DWORD style, DWORD ex_style,
              int width, int height, HICON icon, HWND owner = nullptr);
  // Destroys the window now (a subclass's destructor calls it while the subclass still exists).
  void destroy();
  // Handles one message; the default passes it to DefWindowProc.
  virtual LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  HWND hwnd_ = nullptr;
};

// CreateWindowExW with the program's instance, tried again for a while when the system refuses it
// for a window handle (the desktop's windows not there yet at start-up). Throws std::system_error
// naming `what` when it cannot be created.
HWND create_window_patiently(DWORD ex_style, const wchar_t* class_name, const wchar_t* title,
                             DWORD style, int x, int y, int width, int height, HWND parent,
                             void* param, const char* what);

// Registers the class unless it exists. Throws std::system_error.
void register_class_once(const WNDCLASSEXW& wc);

// The functions of newer Windows versions the interface uses where the system has them: the
// per-monitor DPI of a window and of its frame, and the dark title bar. Made once by the
// application host and handed to every window; the library of the title bar's function stays
// loaded for as long as this lives. Interface thread.
class SystemFunctions {
 public:
  SystemFunctions();
  SystemFunctions(const SystemFunctions&) = delete;
  SystemFunctions& operator=(const SystemFunctions&) = delete;

  // The window's DPI (per monitor where the system knows it, else the system's).
  int window_dpi(HWND window) const;
  // A dark title bar to match the window, unless the user has chosen light apps.
  void use_dark_title_bar(HWND window) const;
  // The outer size of a window whose client area is `width` by `height` 96-DPI units at `dpi`.
  SIZE outer_size(HWND window, int width, int height, int dpi) const;

 private:
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  using SetAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);

  // The desktop window manager's function, its library loaded the first time a dark title bar
  // is wanted (never while the user keeps light apps).
  SetAttributeFn set_window_attribute() const;

  GetDpiForWindowFn get_dpi_for_window_ = nullptr;
  AdjustForDpiFn adjust_for_dpi_ = nullptr;
  mutable bool dwmapi_tried_ = false;
  mutable platform::win32::Module dwmapi_;
  mutable SetAttributeFn set_attribute_ = nullptr;
};

}  // namespace corvane_skyloom::ui
