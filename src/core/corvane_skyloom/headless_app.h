// A window-less stand-in for the desktop application: it runs the interface loop (posted tasks, in
// order) and has no window to show or hide. The executable uses it until the desktop interface
// replaces it; nothing else in the start-up sequence changes then.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "corvane_skyloom/entry.h"

namespace corvane_skyloom {

class HeadlessApplication final : public DesktopApplication {
 public:
  void run() override;
  void post(std::function<void()> task) override;
  void show_window() override {}
  void hide_to_tray() override {}
  void quit() override;

  // Ends every running loop from a signal handler (Ctrl+C, termination request): only sets a flag
  // that the loop checks a few times a second.
  static void request_quit_from_signal() noexcept;

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  bool ended_ = false;
};

}  // namespace corvane_skyloom
