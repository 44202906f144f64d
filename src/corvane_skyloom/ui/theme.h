// The palette and fonts as GDI objects for one DPI: fonts by family and size (with stand-ins for
// a missing family), brushes by colour. Rebuilt when the window moves to a monitor of another DPI.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_skyloom/ui/handle.h"
#include "corvane_skyloom/view.h"

namespace corvane_skyloom::ui {

COLORREF color(std::string_view hex);
// `hex` moved `amount` (0..255) of the way toward `toward`.
COLORREF blend(std::string_view hex, std::string_view toward, int amount);

class Theme {
 public:
  explicit Theme(int dpi) : dpi_(dpi) {}
  int dpi() const { return dpi_; }
  // Drops every font (the brushes do not depend on the DPI).
  void set_dpi(int dpi);

  HFONT font(const view::Font& font);
  HBRUSH brush(COLORREF colour);
  HBRUSH brush(std::string_view hex) { return brush(color(hex)); }

 private:
  int dpi_;
  std::map<std::pair<std::string, int>, Font> fonts_;
  std::map<COLORREF, Brush> brushes_;
};

// Whether a font family is installed (looked up once per family).
bool font_installed(std::wstring_view face);

}  // namespace corvane_skyloom::ui
