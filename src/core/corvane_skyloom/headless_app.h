// The application without a window, for hosts without the desktop interface: it runs the same
// application on a loop of its own (posted tasks in order, timers) and has no window to show or
// hide. The start-up sequence runs it as it runs the desktop interface.
//
//   auto app = std::make_unique<HeadlessApplication>(services, journal_in_data_folder(),
//                                                    logbook::logbook_in_data_folder());
//   app->run();   // until quit() or a stop signal
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "corvane_skyloom/application.h"
#include "corvane_skyloom/entry.h"
#include "corvane_skyloom/platform/services.h"

namespace corvane_skyloom {

// Tasks and timers run in order of their time, those due together in the order posted. Any thread
// may post; run() carries them out on its own thread.
class HeadlessLoop final : public TaskLoop {
 public:
  void post(std::function<void()> task) override;
  void post_after(int delay_ms, std::function<void()> task) override;
  void request_quit() override;

  // Runs tasks as they come due until request_quit() or a stop signal; then drops the rest, and
  // later posts too. A stop signal calls `on_stop_signal` on this thread, then ends the loop.
  void run(const std::function<void()>& on_stop_signal);

 private:
  using Clock = std::chrono::steady_clock;

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> tasks_;
  std::uint64_t posted_ = 0;
  bool quit_ = false;
  bool ended_ = false;
};

class HeadlessApplication final : public DesktopApplication {
 public:
  // `services` must outlive the application and every thread it starts; `journal` keeps queued
  // samples on the disk (none: in memory only), `logbook` the landings (none: not kept).
  HeadlessApplication(platform::Services& services, std::shared_ptr<TelemetryJournal> journal,
                      std::shared_ptr<logbook::Logbook> logbook = {});

  void run() override;
  void post(std::function<void()> task) override;
  void show_window() override {}
  void hide_to_tray() override {}
  void quit() override;
  void set_session_end(std::function<void()> finish) override;

  // Asks from a signal handler (Ctrl+C, termination request) for the same exit as quit(): only
  // sets a flag, which the running loop checks a few times a second and then calls quit() on its
  // own thread.
  static void request_quit_from_signal() noexcept;

 private:
  std::shared_ptr<HeadlessLoop> loop_ = std::make_shared<HeadlessLoop>();
  Application app_;
};

}  // namespace corvane_skyloom
