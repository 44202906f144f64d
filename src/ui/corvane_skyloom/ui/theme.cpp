/*
 * Turns the view's inks, surfaces and font requests into GDI colours, fonts and brushes. Fonts and
 * brushes are created on first request and kept in maps, so repeated drawing reuses the same
 * handles, which stay owned by the theme. Choosing a font asks InstalledFonts which face exists,
 * and that answer is remembered too. A change of DPI empties the font map but leaves the brushes
 * alone.
 */
#include "corvane_skyloom/ui/theme.h"

#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::ui {

COLORREF blend(COLORREF from, COLORREF toward, int amount) {
  // Integer steps, rounded toward `from`: 200 toward 100 by 51 gives 200 + (-100 * 51) / 255 =
  // 180. An amount of 0 gives x and 255 gives y exactly.
  const auto mix = [amount](int x, int y) { return x + (y - x) * amount / 255; };
  return RGB(mix(GetRValue(from), GetRValue(toward)), mix(GetGValue(from), GetGValue(toward)),
             mix(GetBValue(from), GetBValue(toward)));
}

bool system_high_contrast() {
  HIGHCONTRASTW contrast{};
  // Windows checks the size field, so it is set before the call; a failed call counts as high
  // contrast off.
  contrast.cbSize = sizeof contrast;
  return SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof contrast, &contrast, 0) &&
         (contrast.dwFlags & HCF_HIGHCONTRASTON) != 0;
}

COLORREF Theme::color(view::Ink ink, view::Surface surface) const {
  const auto painted = view::paint(ink, surface, high_contrast_);
  if (const auto* rgb = std::get_if<view::Rgb>(&painted)) return RGB(rgb->r, rgb->g, rgb->b);
  // System colours are looked up on each call, so a changed Windows colour scheme shows at the
  // next drawing.
  switch (std::get<view::SystemColor>(painted)) {
    case view::SystemColor::Window:
      return GetSysColor(COLOR_WINDOW);
    case view::SystemColor::WindowText:
      return GetSysColor(COLOR_WINDOWTEXT);
    case view::SystemColor::Highlight:
      return GetSysColor(COLOR_HIGHLIGHT);
    case view::SystemColor::HighlightText:
      return GetSysColor(COLOR_HIGHLIGHTTEXT);
    case view::SystemColor::ButtonFace:
      return GetSysColor(COLOR_BTNFACE);
    case view::SystemColor::ButtonText:
      return GetSysColor(COLOR_BTNTEXT);
  }
  return GetSysColor(COLOR_WINDOWTEXT);
}

void Theme::set_dpi(int dpi) {
  dpi_ = dpi;
  // The map's key has no DPI in it, so old entries would be returned at the wrong size. Clearing
  // destroys the fonts: handles handed out earlier by font() must be fetched again.
  fonts_.clear();
}

HFONT Theme::font(const view::Font& wanted) {
  const auto key = std::make_pair(std::string(wanted.family), wanted.points);
  const auto found = fonts_.find(key);
  if (found != fonts_.end()) return found->second.get();

  // Used when no lookup is set or none of the listed faces is installed: the family's own name at
  // normal weight. Otherwise the first installed face in the list's order wins.
  view::FontFace chosen{wanted.family, 400, wanted.family == view::FONT_MONO};
  for (const auto& face : view::font_faces(wanted.family)) {
    if (installed_ != nullptr && installed_->has(platform::win32::widen(face.face))) {
      chosen = face;
      break;
    }
  }
  LOGFONTW lf{};
  // Negative means character height rather than cell height. 12 points at 96 DPI give -16, at 144
  // DPI -24.
  lf.lfHeight = -MulDiv(wanted.points, dpi_, 72);
  lf.lfWeight = chosen.weight;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfQuality = CLEARTYPE_QUALITY;
  lf.lfPitchAndFamily = static_cast<BYTE>(chosen.fixed_pitch ? (FIXED_PITCH | FF_MODERN)
                                                             : (VARIABLE_PITCH | FF_SWISS));
  const std::wstring face = platform::win32::widen(chosen.face);
  // The structure starts zeroed, so copying at most LF_FACESIZE - 1 characters leaves the
  // terminating null in place.
  wcsncpy(lf.lfFaceName, face.c_str(), LF_FACESIZE - 1);
  Font created(CreateFontIndirectW(&lf));
  if (!created) created.reset(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
  const HFONT handle = created.get();
  fonts_.emplace(key, std::move(created));
  return handle;
}

HBRUSH Theme::brush(COLORREF colour) {
  const auto found = brushes_.find(colour);
  if (found != brushes_.end()) return found->second.get();
  Brush created(CreateSolidBrush(colour));
  const HBRUSH handle = created.get();
  brushes_.emplace(colour, std::move(created));
  return handle;
}

namespace {
int CALLBACK note_found(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  // Zero ends the enumeration: one match is enough.
  return 0;
}
}  // namespace

bool InstalledFonts::has(std::wstring_view face) const {
  const auto cached = known_.find(face);
  if (cached != known_.end()) return cached->second;
  LOGFONTW query{};
  query.lfCharSet = DEFAULT_CHARSET;
  wcsncpy(query.lfFaceName, std::wstring(face).c_str(), LF_FACESIZE - 1);
  bool found = false;
  const HDC screen = GetDC(nullptr);
  if (screen != nullptr) {
    EnumFontFamiliesExW(screen, &query, &note_found, reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, screen);
  }
  // A missing face is remembered as well, so a font installed later is not noticed by this object.
  known_.emplace(std::wstring(face), found);
  return found;
}

}  // namespace corvane_skyloom::ui
