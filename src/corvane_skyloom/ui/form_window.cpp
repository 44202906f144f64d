#include "corvane_skyloom/ui/form_window.h"

#include <algorithm>
#include <system_error>

#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/ui/ui_loop.h"

namespace corvane_skyloom::ui {

namespace {

using layout::Box;
using platform::win32::narrow;
using platform::win32::widen;

constexpr int ICON_RESOURCE = 1;

// The windows opened and not yet destroyed. Interface thread only.
std::vector<std::shared_ptr<FormWindow>>& kept() {
  static std::vector<std::shared_ptr<FormWindow>> windows;
  return windows;
}

std::string window_text(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return narrow(text);
}

HWND create_child(HWND parent, const wchar_t* cls, std::string_view text, DWORD style, int id) {
  const HWND child = CreateWindowExW(0, cls, widen(text).c_str(), WS_CHILD | style, 0, 0, 0, 0,
                                     parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                     GetModuleHandleW(nullptr), nullptr);
  if (child == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateWindowExW(" + narrow(cls) + ")");
  }
  return child;
}

}  // namespace

FormWindow::~FormWindow() {
  // The controls go before the fonts they draw with.
  destroy();
}

void FormWindow::open(const std::shared_ptr<FormWindow>& window) {
  if (!window || !window->alive()) return;
  kept().push_back(window);
  window->relayout();
  ShowWindow(window->hwnd(), SW_SHOWNORMAL);
  SetForegroundWindow(window->hwnd());
}

std::size_t FormWindow::open_count() {
  return kept().size();
}

void FormWindow::forget() {
  // Run after the window's last message: the object may not go while its procedure runs.
  FormWindow* self = this;
  post_to_ui([self] {
    auto& windows = kept();
    windows.erase(std::remove_if(windows.begin(), windows.end(),
                                 [self](const auto& kept_one) { return kept_one.get() == self; }),
                  windows.end());
  });
}

void FormWindow::create_form(const wchar_t* class_name, std::string_view title, int width,
                             int height, HWND owner) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const auto icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(ICON_RESOURCE),
                                                  IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  // A taskbar button of its own: it is often opened from the tray with the main window hidden.
  create(class_name, widen(title), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, WS_EX_APPWINDOW,
         CW_USEDEFAULT, CW_USEDEFAULT, icon, owner);
  use_dark_title_bar(hwnd());
  dpi_ = window_dpi(hwnd());
  theme_.set_dpi(dpi_);
  SIZE size = outer_size(hwnd(), width, height, dpi_);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (GetMonitorInfoW(
          MonitorFromWindow(owner != nullptr ? owner : hwnd(), MONITOR_DEFAULTTOPRIMARY),
          &monitor)) {
    size.cx = std::min<LONG>(size.cx, monitor.rcWork.right - monitor.rcWork.left);
    size.cy = std::min<LONG>(size.cy, monitor.rcWork.bottom - monitor.rcWork.top);
  }
  SetWindowPos(hwnd(), nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

FormWindow::Control& FormWindow::keep(std::unique_ptr<Control> control, Box& parent, int id) {
  SendMessageW(control->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(theme_.font(control->font)),
               FALSE);
  Control* raw = control.get();
  raw->box = &parent.add(Box::leaf([this, raw](int max_width) {
    return raw->measure ? raw->measure(max_width) : measure_text(*raw, max_width);
  }));
  by_window_[raw->hwnd] = raw;
  by_id_[id] = raw;
  controls_.push_back(std::move(control));
  return *raw;
}

FormWindow::Control& FormWindow::add_label(Box& parent, std::string_view text, view::Font font,
                                           std::string_view fg, std::string_view bg, int wrap) {
  auto control = std::make_unique<Control>();
  control->kind = Kind::Label;
  control->font = font;
  control->fg = fg;
  control->bg = bg;
  control->wrap = wrap;
  const int id = next_id_++;
  control->hwnd = create_child(hwnd(), L"STATIC", text, SS_LEFT | SS_NOPREFIX | WS_VISIBLE, id);
  return keep(std::move(control), parent, id);
}

FormWindow::Control& FormWindow::add_button(Box& parent, std::string_view text, view::Font font,
                                            std::string_view fg, std::string_view bg,
                                            layout::Margins insets,
                                            std::function<void()> on_click) {
  auto control = std::make_unique<Control>();
  control->kind = Kind::Button;
  control->font = font;
  control->fg = fg;
  control->bg = bg;
  control->insets = insets;
  control->on_click = std::move(on_click);
  const int id = next_id_++;
  control->hwnd = create_child(hwnd(), L"BUTTON", text, WS_TABSTOP | BS_OWNERDRAW | WS_VISIBLE, id);
  return keep(std::move(control), parent, id);
}

FormWindow::Control& FormWindow::add_native(Box& parent, const wchar_t* cls, std::string_view text,
                                            DWORD style, view::Font font, std::string_view fg,
                                            std::string_view bg, bool palette,
                                            std::function<layout::Size(int)> measure) {
  auto control = std::make_unique<Control>();
  control->kind = Kind::Native;
  control->font = font;
  control->fg = fg;
  control->bg = bg;
  control->palette = palette;
  control->measure = std::move(measure);
  const int id = next_id_++;
  control->hwnd = create_child(hwnd(), cls, text, style | WS_VISIBLE, id);
  return keep(std::move(control), parent, id);
}

Box& FormWindow::add_panel(Box& parent, std::string_view bg) {
  Box& panel = parent.add(Box::column());
  panels_.emplace_back(&panel, bg);
  return panel;
}

layout::Size FormWindow::measure_text(const Control& control, int max_width) const {
  const std::wstring text = widen(window_text(control.hwnd));
  WindowDc dc(hwnd());
  Selected font(dc.get(), const_cast<Theme&>(theme_).font(control.font));
  const int inset_x =
      layout::scale(control.insets.left, dpi_) + layout::scale(control.insets.right, dpi_);
  const int inset_y =
      layout::scale(control.insets.top, dpi_) + layout::scale(control.insets.bottom, dpi_);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc.get(), &metrics);
  int width_limit = std::max(1, max_width - inset_x);
  if (control.wrap > 0) width_limit = std::min(width_limit, layout::scale(control.wrap, dpi_));
  RECT rect{0, 0, width_limit, 0};
  UINT flags = DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS;
  flags |= control.kind == Kind::Button ? DT_SINGLELINE : DT_WORDBREAK;
  if (text.empty()) {
    DrawTextW(dc.get(), L"Ay", 2, &rect, flags);
    rect.right = rect.left;
  } else {
    DrawTextW(dc.get(), text.c_str(), static_cast<int>(text.size()), &rect, flags);
  }
  const int height = std::max<int>(rect.bottom - rect.top, static_cast<int>(metrics.tmHeight));
  return {static_cast<int>(rect.right - rect.left) + inset_x, height + inset_y};
}

void FormWindow::set_text(Control& control, std::string_view text) {
  if (window_text(control.hwnd) == text) return;
  SetWindowTextW(control.hwnd, widen(text).c_str());
  InvalidateRect(control.hwnd, nullptr, TRUE);
  relayout();
}

void FormWindow::relayout() {
  if (hwnd() == nullptr) return;
  RECT client{};
  GetClientRect(hwnd(), &client);
  layout::arrange(root_, {0, 0, client.right, client.bottom}, dpi_);
  for (const auto& control : controls_) {
    const layout::Rect& r = control->box->rect;
    SetWindowPos(control->hwnd, nullptr, r.x, r.y, r.width, r.height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  InvalidateRect(hwnd(), nullptr, FALSE);
}

LRESULT FormWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      forget();
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      on_paint();
      return 0;
    case WM_SIZE:
      if (wparam != SIZE_MINIMIZED) relayout();
      return 0;
    case WM_COMMAND: {
      const auto found = by_id_.find(LOWORD(wparam));
      if (found != by_id_.end() && HIWORD(wparam) == BN_CLICKED) on_clicked(*found->second);
      return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      return on_ctl_color(message, wparam, lparam);
    case WM_DRAWITEM:
      on_draw_item(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      return TRUE;
    case WM_SETCURSOR: {
      const auto found = by_window_.find(reinterpret_cast<HWND>(wparam));
      if (found != by_window_.end() && found->second->kind == Kind::Button) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    }
    case WM_DPICHANGED:
      on_dpi_changed(HIWORD(wparam), *reinterpret_cast<const RECT*>(lparam));
      return 0;
    default:
      break;
  }
  return Window::handle(message, wparam, lparam);
}

void FormWindow::on_clicked(Control& control) {
  if (control.on_click) control.on_click();
}

void FormWindow::on_paint() {
  PAINTSTRUCT paint;
  const HDC dc = BeginPaint(hwnd(), &paint);
  if (dc == nullptr) return;
  RECT client;
  GetClientRect(hwnd(), &client);
  FillRect(dc, &client, theme_.brush(view::BG));
  for (const auto& [box, bg] : panels_) {
    const layout::Rect& r = box->rect;
    if (r.width <= 0 || r.height <= 0) continue;
    const RECT area{r.x, r.y, r.x + r.width, r.y + r.height};
    FillRect(dc, &area, theme_.brush(bg));
  }
  EndPaint(hwnd(), &paint);
}

LRESULT FormWindow::on_ctl_color(UINT message, WPARAM wparam, LPARAM lparam) {
  const auto found = by_window_.find(reinterpret_cast<HWND>(lparam));
  if (found == by_window_.end() || !found->second->palette) {
    return Window::handle(message, wparam, lparam);
  }
  const HDC dc = reinterpret_cast<HDC>(wparam);
  SetTextColor(dc, color(found->second->fg));
  SetBkColor(dc, color(found->second->bg));
  return reinterpret_cast<LRESULT>(theme_.brush(found->second->bg));
}

void FormWindow::on_draw_item(const DRAWITEMSTRUCT& item) {
  const auto found = by_window_.find(item.hwndItem);
  if (found == by_window_.end()) return;
  const Control& control = *found->second;
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  const COLORREF background = pressed ? blend(control.bg, view::BG, 80) : color(control.bg);
  FillRect(item.hDC, &item.rcItem, theme_.brush(background));
  const std::wstring text = widen(window_text(item.hwndItem));
  Selected font(item.hDC, theme_.font(control.font));
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, color(control.fg));
  RECT text_rect = item.rcItem;
  DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &text_rect,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  if ((item.itemState & ODS_FOCUS) != 0 && (item.itemState & ODS_NOFOCUSRECT) == 0) {
    RECT focus_rect = item.rcItem;
    const int inset = layout::scale(3, dpi_);
    InflateRect(&focus_rect, -inset, -inset);
    DrawFocusRect(item.hDC, &focus_rect);
  }
}

void FormWindow::on_dpi_changed(int dpi, const RECT& suggested) {
  dpi_ = dpi > 0 ? dpi : 96;
  theme_.set_dpi(dpi_);
  for (const auto& control : controls_) {
    SendMessageW(control->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(theme_.font(control->font)),
                 TRUE);
  }
  SetWindowPos(hwnd(), nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  relayout();
}

}  // namespace corvane_skyloom::ui
