/*
 * Shows the logbook's landings as a list of buttons and writes them to a CSV file on request.
 * open_new takes the entries once, build gives the chosen ones a row each, and a press finds its
 * landing through the index the row was made with. The rows and the export both read entries_,
 * which is not changed after construction, so the indices stay valid and landings recorded later
 * do not appear in an open window.
 */
#include "corvane_skyloom/ui/logbook_window.h"

#include <commdlg.h>

#include <exception>
#include <string>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/platform/win32/handle.h"
#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/text.h"
#include "corvane_skyloom/ui/landing_window.h"
#include "corvane_skyloom/ui/message_box.h"

namespace corvane_skyloom::ui {

namespace {

using layout::Box;
using platform::win32::widen;

constexpr wchar_t CLASS_NAME[] = L"CorvaneSkyloomLogbook";
constexpr view::Font LINE_FONT{view::FONT_UI, 9};

}  // namespace

std::shared_ptr<LogbookWindow> LogbookWindow::open_new(Toolkit& toolkit, HWND owner,
                                                       std::shared_ptr<logbook::Logbook> book) {
  // Without a book the window still opens, with an empty list and the export button disabled.
  auto window =
      std::make_shared<LogbookWindow>(book ? book->entries() : std::vector<logbook::Entry>{});
  window->build(toolkit, owner);
  FormWindow::open(window);
  return window;
}

void LogbookWindow::build(Toolkit& toolkit, HWND owner) {
  FormStyle style;
  style.width = WIDTH;
  style.height = HEIGHT;
  style.min_width = 360;
  style.min_height = 240;
  style.owner = owner;
  create_form(toolkit, CLASS_NAME, std::string(APP_NAME) + " \xE2\x80\x94 " + std::string(HEADING),
              style);
  Box& column = root();
  add_heading(column, HEADING);
  // Positions in entries_, not the entries themselves. The heading below gets both counts, the
  // rows shown and the landings kept, because the list can be shorter than the logbook.
  const std::vector<std::size_t> shown = logbook::newest_first(entries_, MAX_ROWS);
  add_label(column, logbook::list_heading(shown.size(), entries_.size()), LINE_FONT, view::MUTED,
            view::BG)
      .box->margin = {18, 18, 0, 8};

  Box& actions = column.add(Box::row());
  actions.margin = {18, 18, 0, 10};
  Control& export_button = add_button(actions, EXPORT, view::DEFAULT_FONT, view::ON_ACCENT,
                                      view::ACCENT, {12, 12, 3, 3}, [this] { export_all(); });
  if (entries_.empty()) EnableWindow(export_button.hwnd, FALSE);

  // Each callback copies `index`, since the loop variable is gone by the time the button is
  // pressed. It is the place in entries_, which differs from the row's number.
  for (const std::size_t index : shown) {
    Control& row = add_button(column, logbook::list_text(entries_[index]), LINE_FONT, view::TEXT,
                              view::PANEL, {10, 10, 4, 4}, [this, index] { open_landing(index); });
    row.box->margin = {18, 18, 0, 4};
    row.box->stretch = true;
  }
  relayout();
}

void LogbookWindow::open_landing(std::size_t index) {
  if (index >= entries_.size()) return;
  // Needs no handler here: open_entry logs what goes wrong and does not throw.
  LandingWindow::open_entry(toolkit(), hwnd(), entries_[index]);
}

// Runs in the button's press and returns when the dialog has been answered and the file written or
// given up.
void LogbookWindow::export_all() {
  std::wstring file(EXPORT_FILE_NAME);
  // One buffer for both directions: the dialog reads the proposed name up to the first zero and
  // writes the chosen path over it. It holds 4 * 260 = 1040 characters, so a path may be longer
  // than MAX_PATH.
  file.resize(MAX_PATH * 4, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = hwnd();
  // Pairs of a caption and a pattern, each ended by a zero. The list ends at an empty string,
  // which the literal's own terminator supplies after the last written zero.
  dialog.lpstrFilter = L"CSV (comma-separated values)\0*.csv\0All files\0*.*\0";
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.lpstrDefExt = L"csv";
  // The dialog itself asks before an existing file is chosen, so export_csv is called without a
  // further question. OFN_NOCHANGEDIR keeps browsing from moving the whole process's current
  // folder.
  dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
  // The save dialog's library is loaded for the export only: the program starts without it.
  const platform::win32::Module dialogs(
      LoadLibraryExW(L"comdlg32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  using GetSaveFileNameFn = BOOL(WINAPI*)(OPENFILENAMEW*);
  // `dialogs` is a local of the whole method, so the library stays loaded during the call through
  // this pointer.
  const auto get_save_file_name =
      dialogs ? reinterpret_cast<GetSaveFileNameFn>(
                    reinterpret_cast<void*>(GetProcAddress(dialogs.get(), "GetSaveFileNameW")))
              : nullptr;
  if (get_save_file_name == nullptr) {
    get_logger().warning("Could not export the logbook: the save dialog is not available");
    return;
  }
  if (!get_save_file_name(&dialog)) return;  // cancelled, or the dialog failed: nothing written
  // Cuts the string at the terminator the dialog wrote; otherwise the path would carry the rest of
  // the buffer's zeros.
  file.resize(wcslen(file.c_str()));
  const std::filesystem::path path(file);
  try {
    logbook::export_csv(entries_, path);
    get_logger().info("Exported %s landings to %s", entries_.size(), text::path_to_utf8(path));
  } catch (const std::exception& error) {
    get_logger().warning("Could not export the logbook: %s", error.what());
    message_box(hwnd(), L"The logbook could not be exported:\n" + widen(error.what()),
                widen(APP_NAME), MB_OK | MB_ICONWARNING);
  }
}

}  // namespace corvane_skyloom::ui
