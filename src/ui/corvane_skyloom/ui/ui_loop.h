// Running work on the interface thread from anywhere: a thread-safe queue woken by a private
// message to a message-only window, and one-shot timers for delayed work.
//
//   auto loop = UiLoop::create();                 // on the interface thread
//   loop->post([&] { label.set_text("done"); });  // any thread
//   loop->post_after(400, [&] { drain(); });      // any thread
//   loop->close();                                // pending work is dropped, later posts too
//
// Work that cannot be queued (the loop is closed, the message cannot be posted) is destroyed on
// the posting thread and never runs; nothing is leaked. Exceptions from the work are logged.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace corvane_skyloom::ui {

class UiLoop : public std::enable_shared_from_this<UiLoop> {
 public:
  using Task = std::function<void()>;

  // Creates the loop's window; call on the interface thread. Throws std::system_error.
  static std::shared_ptr<UiLoop> create();
  ~UiLoop();
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  // Runs `task` on the interface thread as soon as its message loop is free.
  void post(Task task);
  // Runs `task` on the interface thread `delay_ms` milliseconds from now (0: as post does).
  void post_after(int delay_ms, Task task);
  // Makes the interface thread's message loop end (GetMessage returns 0). Any thread.
  void request_quit();
  // Drops every pending task and timer; later posts are dropped. Interface thread only.
  void close();
  bool closed() const;

 private:
  UiLoop() = default;
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void run_queued();
  void start_timer(int delay_ms, Task task);
  void run_timer(UINT_PTR id);
  static void run_guarded(const Task& task);

  HWND window_ = nullptr;
  DWORD thread_id_ = 0;
  mutable std::mutex lock_;
  std::deque<Task> queue_;
  bool closed_ = false;
  bool wake_pending_ = false;
  // Interface thread only.
  std::map<UINT_PTR, Task> timers_;
  UINT_PTR next_timer_ = 1;
};

}  // namespace corvane_skyloom::ui
