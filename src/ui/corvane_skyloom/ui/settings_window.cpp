/*
 * Builds the settings form as one column of labels and two check boxes, then handles clicks on
 * those boxes. The texts and states come from settings_view; the code here places them and copies
 * each outcome back into the controls. A click runs through on_clicked, which tells the boxes
 * apart by address, to a settings_view call whose result decides what the box finally shows. The
 * window has to be built before it is opened, because the click handlers use the control pointers
 * that build stores.
 */
#include "corvane_skyloom/ui/settings_window.h"

#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/settings_view.h"
#include "corvane_skyloom/ui/message_box.h"

namespace corvane_skyloom::ui {

namespace {

using layout::Box;
using platform::win32::widen;

constexpr wchar_t CLASS_NAME[] = L"CorvaneSkyloomSettings";

}  // namespace

std::shared_ptr<SettingsWindow> SettingsWindow::open_new(Toolkit& toolkit, HWND owner,
                                                         const std::optional<std::string>& token,
                                                         platform::RunKey& key,
                                                         bool updates_off_by_policy) {
  auto window = std::make_shared<SettingsWindow>(key, updates_off_by_policy);
  window->build(toolkit, owner, token);
  FormWindow::open(window);
  return window;
}

void SettingsWindow::build(Toolkit& toolkit, HWND owner, const std::optional<std::string>& token) {
  using namespace settings_view;
  FormStyle style;
  style.width = WINDOW_WIDTH;
  style.height = WINDOW_HEIGHT;
  style.owner = owner;
  create_form(toolkit, CLASS_NAME, WINDOW_TITLE, style);
  // Read once, here: the labels stay as they were at opening, except the status line, which toggle
  // rewrites.
  const SettingsLines lines = opening_lines(token, key_);
  Box& column = root();

  add_heading(column, HEADING).box->margin.bottom = 8;
  add_label(column, lines.device, view::DEFAULT_FONT, view::MUTED, view::BG).box->margin = {18, 18,
                                                                                            0, 0};
  add_label(column, lines.address, view::DEFAULT_FONT, view::MUTED, view::BG, WRAP_WIDTH)
      .box->margin = {18, 18, 2, 10};
  check_ = &add_check_box(column, CHECKBOX_LABEL, view::DEFAULT_FONT, view::TEXT, view::BG);
  check_->box->margin = {18, 18, 0, 0};
  // BM_SETCHECK sends no click notification, so setting the first state does not run on_clicked.
  SendMessageW(check_->hwnd, BM_SETCHECK, lines.checked ? BST_CHECKED : BST_UNCHECKED, 0);
  status_ = &add_label(column, lines.status, view::DEFAULT_FONT, view::MUTED, view::BG, WRAP_WIDTH);
  status_->box->margin = {18, 18, 4, 0};
  updates_check_ =
      &add_check_box(column, UPDATES_CHECKBOX_LABEL, view::DEFAULT_FONT, view::TEXT, view::BG);
  updates_check_->box->margin = {18, 18, 12, 0};
  SendMessageW(updates_check_->hwnd, BM_SETCHECK,
               updates_checked(config::load_settings()) ? BST_CHECKED : BST_UNCHECKED, 0);
  // The greyed box still shows the stored setting, and being disabled it takes no clicks; the
  // extra label gives the reason.
  if (updates_off_by_policy_) {
    EnableWindow(updates_check_->hwnd, FALSE);
    add_label(column, UPDATES_POLICY_TEXT, view::DEFAULT_FONT, view::MUTED, view::BG, WRAP_WIDTH)
        .box->margin = {18, 18, 4, 0};
  }
  add_label(column, NOTE, view::DEFAULT_FONT, view::MUTED, view::BG, WRAP_WIDTH).box->margin = {
      18, 18, 12, 12};
  relayout();
}

void SettingsWindow::on_clicked(Control& control) {
  if (&control == check_) {
    toggle();
    return;
  }
  if (&control == updates_check_) {
    const bool wanted = SendMessageW(updates_check_->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
    const settings_view::UpdatesToggle outcome = settings_view::toggle_updates(wanted);
    // The outcome wins over the click: if the user ticked the box but outcome.checked is false,
    // the tick is taken away again. This comes before the message box, so the right state is
    // already set while that is open.
    SendMessageW(updates_check_->hwnd, BM_SETCHECK, outcome.checked ? BST_CHECKED : BST_UNCHECKED,
                 0);
    if (outcome.info_box) {
      message_box(hwnd(), widen(*outcome.info_box), widen(settings_view::INFO_BOX_TITLE),
                  MB_OK | MB_ICONINFORMATION);
    }
    return;
  }
  FormWindow::on_clicked(control);
}

void SettingsWindow::toggle() {
  // The check box already shows the user's new choice.
  const bool wanted = SendMessageW(check_->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
  const settings_view::ToggleOutcome outcome = settings_view::toggle(key_, wanted);
  SendMessageW(check_->hwnd, BM_SETCHECK, outcome.checked ? BST_CHECKED : BST_UNCHECKED, 0);
  set_text(*status_, outcome.status_line);
  // The new status text may wrap to another number of lines, which moves the controls below it.
  update_layout();
  if (outcome.info_box) {
    message_box(hwnd(), widen(*outcome.info_box), widen(settings_view::INFO_BOX_TITLE),
                MB_OK | MB_ICONINFORMATION);
  }
}

}  // namespace corvane_skyloom::ui
