#include "corvane_skyloom/ui/skyloom_app.h"

#include <string>
#include <utility>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/tray_menu.h"

namespace corvane_skyloom {

namespace {

// The application's loop: the interface thread's message loop.
class UiTaskLoop final : public TaskLoop {
 public:
  explicit UiTaskLoop(std::shared_ptr<ui::UiLoop> loop) : loop_(std::move(loop)) {}
  void post(std::function<void()> task) override { loop_->post(std::move(task)); }
  void post_after(int delay_ms, std::function<void()> task) override {
    loop_->post_after(delay_ms, std::move(task));
  }
  void request_quit() override { loop_->request_quit(); }

 private:
  std::shared_ptr<ui::UiLoop> loop_;
};

// Whether the environment turns the tray icon off.
bool tray_turned_off() {
  const auto value = platform::env_var(SkyloomApp::NO_TRAY_ENV);
  return value && !value->empty() && *value != "0";
}

}  // namespace

SkyloomApp::SkyloomApp(platform::Services& services, std::shared_ptr<TelemetryJournal> journal,
                       std::shared_ptr<logbook::Logbook> logbook) {
  loop_ = ui::UiLoop::create();
  toolkit_ = std::make_unique<ui::Toolkit>(loop_);
  app_ = std::make_unique<Application>(services, std::make_shared<UiTaskLoop>(loop_),
                                       std::move(journal), std::move(logbook));
  ui::MainWindow::HostActions host;
  host.hide_to_tray = [this] { hide_to_tray(); };
  host.end_session = [this] { end_session(); };
  host.shell_restarted = [this] {
    if (tray_) tray_->shell_restarted();
  };
  window_ = std::make_unique<ui::MainWindow>(*toolkit_, *app_, *services.run_key, std::move(host));
  app_->attach(window_.get());
  app_->set_notify([this](const tray_menu::Notification& note) {
    if (!tray_) return false;
    tray_->notify(note.title, note.text);
    return true;
  });
  app_->start();
  // The tray icon comes once the window shows (run) or is first withdrawn (hide_to_tray):
  // creating it takes as long as building the whole window, and a launch should show the window
  // first.
}

SkyloomApp::~SkyloomApp() {
  close_tray();
  app_->attach(nullptr);
  // The window and its controls go first, while the fonts they draw with still exist.
  window_.reset();
  loop_->close();
  // The windows it kept, closed with the main window that owned them.
  toolkit_.reset();
  app_.reset();
}

void SkyloomApp::start_tray() {
  if (tray_started_) return;
  tray_started_ = true;
  // The icon's thread may run a menu action as soon as the icon exists, before `tray_` holds it:
  // the actions it runs itself reach only the application, which is safe from any thread.
  Application& app = *app_;
  tray_menu::Actions actions;
  actions.post = [loop = loop_](std::function<void()> task) { loop->post(std::move(task)); };
  actions.show_window = [this] { show_window(); };
  actions.open_diagnostics = [this] { window_->open_diagnostics(); };
  actions.open_settings = [this] { window_->open_settings(); };
  actions.check_for_updates = [&app] { app.check_for_updates(); };
  actions.restart_to_update = [&app] { app.restart_to_update(); };
  actions.open_corvane = [&app] { app.open_service(); };
  actions.quit = [&app] { app.quit(); };
  try {
    if (tray_turned_off()) {
      throw platform::TrayUnavailable(std::string("turned off by ") + std::string(NO_TRAY_ENV));
    }
    platform::TrayIconOptions options = tray_menu::icon_options(actions);
    // A close request to the icon's own window (another program, an installer, the end of the
    // session) ends the program as Exit does.
    options.on_close_request = [loop = loop_, this] { loop->post([this] { quit(); }); };
    tray_ = platform::create_tray_icon(std::move(options));
    return;
  } catch (const platform::TrayUnavailable& error) {
    get_logger().info("Tray unavailable (%s); window-only mode", error.what());
  }
  // Window-only mode for the whole run: hiding minimises the window, and the window's system menu
  // offers Exit, since there is no tray menu to offer it.
  window_->offer_exit();
}

void SkyloomApp::close_tray() {
  // Ends the icon's thread, waiting for a menu action still running there.
  tray_.reset();
}

void SkyloomApp::run() {
  // Shown now unless the start has already hidden (minimised) or shown it.
  if (!shown_once_) {
    show_window();
    window_->paint_now();  // painted before the tray icon takes its time
  }
  start_tray();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (ui::FormWindow::route_keyboard(message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  loop_->close();
  close_tray();
}

void SkyloomApp::post(std::function<void()> task) {
  loop_->post(std::move(task));
}

void SkyloomApp::set_session_end(std::function<void()> finish) {
  app_->set_session_end(std::move(finish));
}

void SkyloomApp::show_window() {
  shown_once_ = true;
  window_->show();
  // What the engine published while the window was away is drawn now.
  app_->set_window_shown(true);
}

void SkyloomApp::hide_to_tray() {
  app_->set_window_shown(false);
  // Whether there is a tray to withdraw to decides how the window goes.
  start_tray();
  if (tray_) {
    // Withdrawn: off the screen and the taskbar. Before the loop first runs (a "--tray" start)
    // this also keeps run() from showing it.
    window_->withdraw();
    shown_once_ = true;
    get_logger().info("Minimised to tray; telemetry continues");
    return;
  }
  // Before the loop first runs (a "--tray" start) the window goes straight to the taskbar.
  window_->minimise(shown_once_);
  shown_once_ = true;
  get_logger().info("Tray unavailable \xE2\x80\x94 minimised window; telemetry continues");
}

void SkyloomApp::quit() {
  app_->quit();
}

void SkyloomApp::end_session() {
  // Windows may end the process at any moment after this returns: the whole exit sequence runs
  // here, the engine stopped, the icon gone and the last log line written.
  app_->end_session([this] { close_tray(); });
}

}  // namespace corvane_skyloom
