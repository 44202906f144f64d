#include "corvane_skyloom/ui/settings_window.h"

#include <algorithm>

#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/settings_view.h"
#include "corvane_skyloom/startup.h"

namespace corvane_skyloom::ui {

namespace {

using layout::Box;
using platform::win32::widen;

constexpr wchar_t CLASS_NAME[] = L"CorvaneSkyloomSettings";
constexpr view::Font HEADING_FONT{view::FONT_SEMIBOLD, 14};
// Between the check box's square and its text.
constexpr int CHECK_GAP = 8;

}  // namespace

std::shared_ptr<SettingsWindow> SettingsWindow::open_new(HWND owner,
                                                         const std::optional<std::string>& token) {
  auto window = std::make_shared<SettingsWindow>(platform::open_user_run_key(startup::RUN_KEY));
  window->build(owner, token);
  FormWindow::open(window);
  return window;
}

void SettingsWindow::build(HWND owner, const std::optional<std::string>& token) {
  using namespace settings_view;
  create_form(CLASS_NAME, WINDOW_TITLE, WINDOW_WIDTH, WINDOW_HEIGHT, owner);
  const SettingsLines lines = opening_lines(token, *key_);
  Box& column = root();

  add_label(column, HEADING, HEADING_FONT, view::TEXT, view::BG).box->margin = {18, 18, 16, 8};
  add_label(column, lines.device, view::DEFAULT_FONT, view::MUTED, view::BG).box->margin = {18, 18,
                                                                                            0, 0};
  add_label(column, lines.address, view::DEFAULT_FONT, view::MUTED, view::BG, WRAP_WIDTH)
      .box->margin = {18, 18, 2, 10};

  // The system's own check box, in the system's colours.
  Control& check = add_native(
      column, L"BUTTON", CHECKBOX_LABEL, WS_TABSTOP | BS_AUTOCHECKBOX, view::DEFAULT_FONT,
      view::TEXT, view::BG, false, [this](int max_width) {
        const std::wstring text = widen(CHECKBOX_LABEL);
        WindowDc dc(hwnd());
        Selected font(dc.get(), theme().font(view::DEFAULT_FONT));
        // The square as the system draws it, and a little room for its focus frame.
        const int square = std::max(layout::scale(13, dpi()), GetSystemMetrics(SM_CXMENUCHECK)) +
                           layout::scale(4, dpi());
        const int gap = layout::scale(CHECK_GAP, dpi());
        RECT rect{0, 0, std::max(1, max_width - square - gap), 0};
        DrawTextW(dc.get(), text.c_str(), static_cast<int>(text.size()), &rect,
                  DT_CALCRECT | DT_NOPREFIX | DT_SINGLELINE);
        const int height = std::max<int>(rect.bottom - rect.top, square) + layout::scale(4, dpi());
        return layout::Size{std::min<int>(rect.right - rect.left + square + gap, max_width),
                            height};
      });
  check.box->margin = {18, 18, 0, 0};
  SendMessageW(check.hwnd, BM_SETCHECK, lines.checked ? BST_CHECKED : BST_UNCHECKED, 0);
  check_ = &check;

  status_ = &add_label(column, lines.status, view::DEFAULT_FONT, view::MUTED, view::BG);
  status_->box->margin = {18, 18, 4, 0};
  add_label(column, NOTE, view::DEFAULT_FONT, view::MUTED, view::BG, WRAP_WIDTH).box->margin = {
      18, 18, 12, 12};
  relayout();
}

void SettingsWindow::on_clicked(Control& control) {
  if (&control == check_) {
    toggle();
    return;
  }
  FormWindow::on_clicked(control);
}

void SettingsWindow::toggle() {
  // The check box already shows the user's new choice.
  const bool wanted = SendMessageW(check_->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
  const settings_view::ToggleOutcome outcome = settings_view::toggle(*key_, wanted);
  SendMessageW(check_->hwnd, BM_SETCHECK, outcome.checked ? BST_CHECKED : BST_UNCHECKED, 0);
  set_text(*status_, outcome.status_line);
  if (outcome.info_box) {
    MessageBoxW(hwnd(), widen(*outcome.info_box).c_str(),
                widen(settings_view::INFO_BOX_TITLE).c_str(), MB_OK | MB_ICONINFORMATION);
  }
}

}  // namespace corvane_skyloom::ui
