// The logbook window: the newest landings (date, aircraft, arrival airport, rate, G, bounces),
// each a button that opens its landing window, and "Export to CSV…", which writes every landing
// kept to a file the user picks. The logbook is read once, when the window opens.
//
//   LogbookWindow::open_new(toolkit, main_window, logbook::logbook_in_data_folder());
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>
#include <vector>

#include "corvane_skyloom/logbook.h"
#include "corvane_skyloom/ui/form_window.h"

namespace corvane_skyloom::ui {

class LogbookWindow final : public FormWindow {
 public:
  inline static constexpr int WIDTH = 640;
  inline static constexpr int HEIGHT = 560;
  // A button each; the export holds them all.
  inline static constexpr std::size_t MAX_ROWS = 50;
  inline static constexpr std::string_view HEADING = "Logbook";
  inline static constexpr std::string_view EXPORT = "Export to CSV\xE2\x80\xA6";
  inline static constexpr std::wstring_view EXPORT_FILE_NAME = L"Corvane Skyloom landings.csv";

  // Builds and shows a new window owned by `owner` listing what `book` holds (nothing when it is
  // null). Throws std::system_error when the window cannot be created.
  static std::shared_ptr<LogbookWindow> open_new(Toolkit& toolkit, HWND owner,
                                                 std::shared_ptr<logbook::Logbook> book);

  explicit LogbookWindow(std::vector<logbook::Entry> entries) : entries_(std::move(entries)) {}

  // Asks where to, then writes every landing as CSV; a failure is shown in a message box.
  void export_all();

 private:
  void build(Toolkit& toolkit, HWND owner);
  void open_landing(std::size_t index);

  std::vector<logbook::Entry> entries_;
};

}  // namespace corvane_skyloom::ui
