// One move-only owner for every Win32 handle the interface creates: fonts, brushes, pens, bitmaps,
// icons, modules, registry keys, windows.
//
//   ui::Font font(CreateFontIndirectW(&lf));   // DeleteObject when it goes
#pragma once

#include <windows.h>

#include <utility>

namespace corvane_skyloom::ui {

// How each kind of handle is given back.
struct Closer {
  static void close(HGDIOBJ object) { DeleteObject(object); }
  static void close(HICON icon) { DestroyIcon(icon); }
  static void close(HMODULE module) { FreeLibrary(module); }
  static void close(HKEY key) { RegCloseKey(key); }
  static void close(HWND window) { DestroyWindow(window); }
};

template <typename T>
class Unique {
 public:
  Unique() = default;
  explicit Unique(T value) : value_(value) {}
  ~Unique() { reset(); }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  Unique(Unique&& other) noexcept : value_(std::exchange(other.value_, T{})) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, T{}));
    return *this;
  }

  T get() const { return value_; }
  explicit operator bool() const { return value_ != T{}; }
  T release() { return std::exchange(value_, T{}); }
  void reset(T value = T{}) {
    const T old = std::exchange(value_, value);
    if (old != T{}) Closer::close(old);
  }

 private:
  T value_{};
};

using Font = Unique<HFONT>;
using Brush = Unique<HBRUSH>;
using Pen = Unique<HPEN>;
using Bitmap = Unique<HBITMAP>;
using Icon = Unique<HICON>;
using Module = Unique<HMODULE>;
using Key = Unique<HKEY>;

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

}  // namespace corvane_skyloom::ui
