#include "corvane_skyloom/headless_app.h"

#include <atomic>
#include <chrono>

#include "corvane_skyloom/logging_setup.h"

namespace corvane_skyloom {

namespace {
std::atomic<bool> g_quit_signalled{false};
}

void HeadlessApplication::request_quit_from_signal() noexcept {
  g_quit_signalled.store(true);
}

void HeadlessApplication::run() {
  std::unique_lock guard(lock_);
  while (!quit_ && !g_quit_signalled.load()) {
    if (tasks_.empty()) {
      wake_.wait_for(guard, std::chrono::milliseconds(250));
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    guard.unlock();
    try {
      task();
    } catch (const std::exception& error) {
      get_logger().exception("Unexpected error in a posted task: %s", error.what());
    } catch (...) {
      get_logger().exception("Unexpected error in a posted task: %s", "unknown error");
    }
    guard.lock();
  }
  ended_ = true;
  tasks_.clear();
}

void HeadlessApplication::post(std::function<void()> task) {
  std::lock_guard guard(lock_);
  if (ended_) return;
  tasks_.push_back(std::move(task));
  wake_.notify_all();
}

void HeadlessApplication::quit() {
  std::lock_guard guard(lock_);
  quit_ = true;
  wake_.notify_all();
}

}  // namespace corvane_skyloom
