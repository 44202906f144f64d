// The palette and fonts as GDI objects for one DPI: fonts by family and size (with stand-ins for
// a missing family), brushes by colour. Rebuilt when the window moves to a monitor of another DPI.
// With Windows' high-contrast mode on, inks are drawn in the system's colours instead.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_skyloom/platform/win32/handle.h"
#include "corvane_skyloom/view.h"

namespace corvane_skyloom::ui {

// The toolkit draws with the platform's owners of GDI objects and device contexts.
using platform::win32::Bitmap;
using platform::win32::Brush;
using platform::win32::Font;
using platform::win32::MemoryDc;
using platform::win32::Pen;
using platform::win32::Selected;
using platform::win32::WindowDc;

// `from` moved `amount` (0..255) of the way toward `toward`.
COLORREF blend(COLORREF from, COLORREF toward, int amount);
// Whether Windows' high-contrast mode is on now.
bool system_high_contrast();

// Which font families are installed, each looked up once. Interface thread.
class InstalledFonts {
 public:
  bool has(std::wstring_view face) const;

 private:
  mutable std::map<std::wstring, bool, std::less<>> known_;
};

class Theme {
 public:
  explicit Theme(int dpi) : dpi_(dpi) {}
  int dpi() const { return dpi_; }
  // Where a family's faces are looked up before one is chosen; without it, a font is asked for
  // by its family's name. `installed` must outlive this.
  void set_installed_fonts(const InstalledFonts& installed) { installed_ = &installed; }
  // Drops every font (the brushes do not depend on the DPI).
  void set_dpi(int dpi);

  bool high_contrast() const { return high_contrast_; }
  void set_high_contrast(bool on) { high_contrast_ = on; }
  // The colour `ink` is drawn in on `surface`.
  COLORREF color(view::Ink ink, view::Surface surface = view::Surface::Window) const;

  HFONT font(const view::Font& font);
  HBRUSH brush(COLORREF colour);
  HBRUSH brush(view::Ink ink, view::Surface surface = view::Surface::Window) {
    return brush(color(ink, surface));
  }

 private:
  int dpi_;
  const InstalledFonts* installed_ = nullptr;
  bool high_contrast_ = false;
  std::map<std::pair<std::string, int>, Font> fonts_;
  std::map<COLORREF, Brush> brushes_;
};

}  // namespace corvane_skyloom::ui
