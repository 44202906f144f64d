// The desktop application host: the interface loop, the toolkit every window is built with, the
// application, the main window and the tray icon, built once on the interface thread, which then
// runs the loop. The application does the program's work; the main window draws it; the host
// decides how the window shows and hides and owns the tray icon, whose menu runs on the icon's own
// thread.
//
//   auto app = std::make_unique<SkyloomApp>(services, journal_in_data_folder(),   // engine runs
//                                           logbook::logbook_in_data_folder());
//   if paired app->run();                                           // until quit()
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "corvane_skyloom/application.h"
#include "corvane_skyloom/entry.h"
#include "corvane_skyloom/platform/services.h"
#include "corvane_skyloom/platform/tray_icon.h"
#include "corvane_skyloom/ui/main_window.h"
#include "corvane_skyloom/ui/toolkit.h"
#include "corvane_skyloom/ui/ui_loop.h"

namespace corvane_skyloom {

class SkyloomApp final : public DesktopApplication {
 public:
  // Set to anything but empty or "0", this environment variable keeps the tray icon away: the
  // program then runs window-only, as on a system without a notification area.
  inline static constexpr std::string_view NO_TRAY_ENV = "CORVANE_SKYLOOM_NO_TRAY";

  // `services` must outlive the application and every thread it starts.
  SkyloomApp(platform::Services& services, std::shared_ptr<TelemetryJournal> journal,
             std::shared_ptr<logbook::Logbook> logbook);
  ~SkyloomApp() override;

  // DesktopApplication
  void run() override;
  void post(std::function<void()> task) override;
  void show_window() override;
  void hide_to_tray() override;
  void quit() override;
  void set_session_end(std::function<void()> finish) override;

 private:
  // Creates the tray icon the first time it is called; later calls do nothing.
  void start_tray();
  void close_tray();
  void end_session();

  std::shared_ptr<ui::UiLoop> loop_;
  // The windows' loop, system functions and opened windows; outlives the main window.
  std::unique_ptr<ui::Toolkit> toolkit_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<ui::MainWindow> window_;
  // The tray icon; absent in window-only mode. Written and read on the interface thread only: the
  // icon's own thread reaches the application, never this pointer.
  std::unique_ptr<platform::TrayIcon> tray_;
  bool tray_started_ = false;
  bool shown_once_ = false;
};

}  // namespace corvane_skyloom
