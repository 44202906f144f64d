// The diagnostics window: the live report in a read-only box, rebuilt every second until the
// user closes the window, with "Copy report" and "Open log folder". Every call opens a further
// window; each one refreshes on its own.
//
//   DiagnosticsWindow::open_new(toolkit, main_window, [&] { return report_text(); }, open_folder);
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvane_skyloom/ui/form_window.h"

namespace corvane_skyloom::ui {

class DiagnosticsWindow final : public FormWindow {
 public:
  // A fresh report text at every call; it must not throw (a report that cannot be built is a
  // text that says so).
  using ReportText = std::function<std::string()>;

  inline static constexpr int WIDTH = 640;
  inline static constexpr int HEIGHT = 560;
  inline static constexpr int REFRESH_MS = 1000;
  inline static constexpr std::string_view HEADING = "Diagnostics";
  inline static constexpr std::string_view LINE =
      "Live subsystem state. No tokens or secrets are shown.";
  inline static constexpr std::string_view COPIED = "Diagnostics report copied to clipboard";

  // Shows the log folder; the application's, through the host's shell.
  using OpenFolder = std::function<void()>;

  // Builds and shows a new window owned by `owner`, with its first report in it; it refreshes
  // on the toolkit's loop. Throws std::system_error when the window cannot be created.
  static std::shared_ptr<DiagnosticsWindow> open_new(Toolkit& toolkit, HWND owner,
                                                     ReportText report_text,
                                                     OpenFolder open_log_folder);

  DiagnosticsWindow(ReportText report_text, OpenFolder open_log_folder)
      : report_text_(std::move(report_text)), open_log_folder_(std::move(open_log_folder)) {}

  // Puts a fresh report in the box, painting again only the lines that changed, and schedules
  // the next refresh; stops once the window is gone.
  void refresh();
  // A fresh report (not the box's text) on the clipboard as Unicode text.
  void copy_report();
  // The log folder in the file manager.
  void open_log_folder();

 private:
  void build(Toolkit& toolkit, HWND owner);
  std::string fresh_report() const;

  ReportText report_text_;
  OpenFolder open_log_folder_;
  std::weak_ptr<DiagnosticsWindow> self_;
  Control* box_ = nullptr;
  // The report the box shows.
  std::string shown_;
};

}  // namespace corvane_skyloom::ui
