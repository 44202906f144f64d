// The owners of the Win32 handles the program holds, on the one template of unique_handle.h, and
// the device-context guards of drawing code. Windows build only.
//
//   win32::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));   // CloseHandle when it goes
//   win32::Selected font(dc, theme.font(wanted));                      // the old font back after
#pragma once

#include <windows.h>

#include "corvane_skyloom/platform/unique_handle.h"

namespace corvane_skyloom::platform::win32 {

// CreateFileW's failure is INVALID_HANDLE_VALUE: pass nullptr instead, an owner holds no handle.
using Handle = Unique<HANDLE, CloseHandle>;
using Module = Unique<HMODULE, FreeLibrary>;
using Key = Unique<HKEY, RegCloseKey>;
// Memory the system allocated for the caller with LocalAlloc (a SID as text, a descriptor).
template <typename T = void>
using Local = Unique<T*, LocalFree>;
using WindowHandle = Unique<HWND, DestroyWindow>;
using Menu = Unique<HMENU, DestroyMenu>;
using Icon = Unique<HICON, DestroyIcon>;
using Font = Unique<HFONT, DeleteObject>;
using Brush = Unique<HBRUSH, DeleteObject>;
using Pen = Unique<HPEN, DeleteObject>;
using Bitmap = Unique<HBITMAP, DeleteObject>;
using Region = Unique<HRGN, DeleteObject>;

// A window's device context, released when it goes.
class WindowDc {
 public:
  explicit WindowDc(HWND window) : window_(window), dc_(GetDC(window)) {}
  ~WindowDc() {
    if (dc_ != nullptr) ReleaseDC(window_, dc_);
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

// A memory device context like `like`, deleted when it goes.
class MemoryDc {
 public:
  explicit MemoryDc(HDC like) : dc_(CreateCompatibleDC(like)) {}
  ~MemoryDc() {
    if (dc_ != nullptr) DeleteDC(dc_);
  }
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// Selects an object into a device context and puts the old one back when it goes.
class Selected {
 public:
  Selected(HDC dc, HGDIOBJ object) : dc_(dc), old_(SelectObject(dc, object)) {}
  ~Selected() {
    if (old_ != nullptr && old_ != HGDI_ERROR) SelectObject(dc_, old_);
  }
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

}  // namespace corvane_skyloom::platform::win32
