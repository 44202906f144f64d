// The landing window: a touchdown report's figures and its three charts (vertical speed, height
// above the ground, G) from 15 s before the contact to 5 s after, the contact and each bounce
// marked. What it shows comes from landing_view; each chart tells a screen reader its text
// equivalent. Every call opens a further window.
//
//   LandingWindow::open_new(toolkit, owner, "CRVN-5E0C7 · Cessna 172 · EGLL", report, frames);
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/landing_view.h"
#include "corvane_skyloom/logbook.h"
#include "corvane_skyloom/touchdown_report.h"
#include "corvane_skyloom/ui/form_window.h"

namespace corvane_skyloom::ui {

class LandingWindow final : public FormWindow {
 public:
  inline static constexpr int WIDTH = 600;
  inline static constexpr int HEIGHT = 760;
  inline static constexpr int CHART_WIDTH = 560;
  inline static constexpr int CHART_HEIGHT = 120;
  inline static constexpr std::string_view HEADING = "Landing report";

  // Builds and shows a new window owned by `owner`; `subtitle` names the landing (flight,
  // aircraft, airport, time). Throws std::system_error when the window cannot be created.
  static std::shared_ptr<LandingWindow> open_new(Toolkit& toolkit, HWND owner, std::string subtitle,
                                                 const landing::Report& report,
                                                 std::vector<landing_view::ChartFrame> frames);
  // The window of a landing the logbook keeps, named by its logbook line; a window that cannot be
  // created is logged, not thrown.
  static void open_entry(Toolkit& toolkit, HWND owner, const logbook::Entry& entry);

  LandingWindow(std::string subtitle, landing_view::LandingView view)
      : subtitle_(std::move(subtitle)), view_(std::move(view)) {}

 private:
  void build(Toolkit& toolkit, HWND owner);
  void draw_chart(HDC dc, const RECT& area, const landing_view::Series& series);

  std::string subtitle_;
  landing_view::LandingView view_;
};

}  // namespace corvane_skyloom::ui
