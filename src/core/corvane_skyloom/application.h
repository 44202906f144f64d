// The program apart from its windows: the device token, the service client, the simulator source,
// the engine and the pump that carries its snapshots to the window, pairing and unpairing, the
// landing notice and the exit sequence. It runs on an interface loop it is given and reaches its
// window through `ApplicationWindow`, so the Win32 main window and the window-less stand-in run
// the same application, and tests run it with fakes.
//
//   Application app(services, loop, journal_in_data_folder(),    // reads the token; the pump's
//                   logbook::logbook_in_data_folder());          // grid starts
//   app.attach(window);                // the window shows the pairing or the status view
//   app.start();                       // the engine runs when the PC is paired
//   app.pair(typed_code);              // interface thread
//   app.quit();                        // any thread: the engine stops, the loop ends
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/logbook.h"
#include "corvane_skyloom/platform/services.h"
#include "corvane_skyloom/sim_source.h"
#include "corvane_skyloom/snapshot_pump.h"
#include "corvane_skyloom/storage.h"
#include "corvane_skyloom/telemetry_journal.h"
#include "corvane_skyloom/tray_menu.h"
#include "corvane_skyloom/update_check.h"
#include "corvane_skyloom/view.h"

namespace corvane_skyloom {

// The loop the application runs on: the interface thread's.
class TaskLoop {
 public:
  virtual ~TaskLoop() = default;
  // Runs `task` on the loop's thread as soon as it is free. Any thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` on the loop's thread `delay_ms` milliseconds from now. Any thread.
  virtual void post_after(int delay_ms, std::function<void()> task) = 0;
  // Makes the loop end. Any thread.
  virtual void request_quit() = 0;
};

// What the application asks of its window; called on the interface thread.
class ApplicationWindow {
 public:
  virtual ~ApplicationWindow() = default;
  // The status view when paired, else the pairing view.
  virtual void show_view(bool paired) = 0;
  virtual void show_pairing(const view::PairingView& shown) = 0;
  virtual void draw(const Snapshot& snapshot) = 0;
  // Whether the user confirms removing the stored token.
  virtual bool confirm_unpair() = 0;
  // Why unpairing failed, or nothing to take the last such text away.
  virtual void show_unpair_failure(const std::optional<std::string>& text) = 0;
  // The updates line of the status view (empty text: none) and its "Restart to update" button.
  virtual void show_update(const update_check::WindowLine& line) { (void)line; }
};

// Whether `address` is a web address (http or https, any case): only those go to the shell, so
// that an address from the settings file or the environment never starts a program.
bool is_web_address(std::string_view address);

class Application {
 public:
  // How soon after the start an installer an earlier run downloaded is checked and installed:
  // time for the engine to find a running simulator first.
  static constexpr std::chrono::milliseconds PENDING_UPDATE_DELAY{10000};
  // Shows a notice beside the tray icon; false when there is no icon to show it. Interface thread.
  using Notify = std::function<bool(const tray_menu::Notification& note)>;

  // Reads the stored token and builds the client, the source, the pump and the engine; starts
  // nothing else. Interface thread. `services` must outlive the application and every thread it
  // starts. The engine keeps queued samples in `journal` as well (the data folder's, made by the
  // process entry); without one they wait in memory only. Every landing goes into `logbook`
  // (the data folder's too); without one landings are shown and not kept.
  Application(platform::Services& services, std::shared_ptr<TaskLoop> loop,
              std::shared_ptr<TelemetryJournal> journal,
              std::shared_ptr<logbook::Logbook> logbook = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Gives the application its window (which must outlive it, or be detached with nullptr) and
  // has it show the view that fits.
  void attach(ApplicationWindow* window);
  // Where the landing notice goes.
  void set_notify(Notify notify);
  // Logs the start and starts the engine when paired.
  void start();

  bool paired() const;
  std::optional<std::string> token() const;
  // The landings kept; null when there is no logbook. Unpairing leaves it as it is.
  const std::shared_ptr<logbook::Logbook>& logbook() const { return logbook_; }

  // Starts one pairing attempt with the code as typed, unless one is running.
  void pair(std::string_view typed_code);
  // Asks the window to confirm, stops the engine and removes the stored token; when it cannot be
  // removed, the engine runs again and the window says why.
  void unpair();

  // Whether the window is on screen: nothing is drawn while it is not.
  void set_window_shown(bool shown);
  // The PC woke from sleep.
  void resumed_from_sleep();

  // The web site (the window's "Open Corvane") and the service's address (the tray's), through
  // the host's shell. Any thread.
  void open_website();
  void open_service();
  // The log folder in the file manager, through the host's shell; a failure is logged. Any thread.
  void open_log_folder();

  // Checks the update feed now, unless a check is running or the policy turned checks off (the
  // settings switch turns off only the scheduled ones). Interface thread.
  void check_for_updates();
  // Installs the update that is ready: at once when no flight is active and the simulator is not
  // attached (the journal put on the disk, the installer started, the program ended), else as
  // soon as that is so. Interface thread.
  void restart_to_update();
  // Whether an administrator's policy turned update checks off. Any thread.
  bool update_checks_off_by_policy() const;

  // The diagnostics report's text, read now. Never throws.
  std::string diagnostics_text() const;

  // Ends the program: logs "Exit requested", stops the engine and ends the loop. Any thread; only
  // the first call does anything.
  void quit();
  // `finish` is the rest of the exit after the loop (the lock released, the last log line).
  void set_session_end(std::function<void()> finish);
  // Windows is ending the session and may end the process as soon as this returns: the whole exit
  // runs now, `close_host` (the tray icon) before `finish`. Interface thread; once.
  void end_session(const std::function<void()>& close_host);

 private:
  // The token, read by the engine's worker at every tick and written here.
  struct TokenCell {
    mutable std::mutex lock;
    std::optional<std::string> value;
    std::optional<std::string> get() const;
    void set(std::optional<std::string> token);
  };

  void open_web_page(const std::string& address) const;
  void pair_done(const PairingOutcome& outcome);
  void notify_landing(const Snapshot& snapshot);
  void make_update_checker();
  static bool flying(const Snapshot& snapshot);
  bool update_checks_allowed(bool asked) const;
  void schedule_update_check(std::chrono::milliseconds delay);
  void run_update_check(bool install_when_idle);
  void update_check_done(bool install_when_idle);
  void show_update_state();
  // Starts the ready installer and ends the program; false (the reason logged) when it cannot.
  bool install_update();

  platform::Services& services_;
  storage::Stores stores_;
  std::shared_ptr<TaskLoop> loop_;
  std::optional<std::string> token_problem_;
  std::shared_ptr<TokenCell> token_ = std::make_shared<TokenCell>();
  std::shared_ptr<SkyloomApi> api_;
  std::shared_ptr<sim::SimSource> sim_;
  std::shared_ptr<SnapshotPump> pump_;
  std::unique_ptr<SkyloomEngine> engine_;
  std::shared_ptr<logbook::Logbook> logbook_;
  tray_menu::LandingNotifier landing_;
  Notify notify_;
  ApplicationWindow* window_ = nullptr;
  bool pairing_running_ = false;
  std::atomic<bool> quitting_{false};
  bool session_ended_ = false;
  std::function<void()> session_end_;
  std::shared_ptr<update_check::UpdateChecker> updates_;
  std::filesystem::path update_folder_;
  bool update_running_ = false;
  // The pilot asked to install while flying: it runs once the engine reports neither.
  bool install_waiting_ = false;
  std::optional<update_feed::Version> ready_notified_;
};

}  // namespace corvane_skyloom
