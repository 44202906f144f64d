#include "corvane_skyloom/headless_app.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"

namespace corvane_skyloom {

namespace {
std::atomic<bool> g_quit_signalled{false};
// How often a waiting loop looks at the stop signal.
constexpr std::chrono::milliseconds SIGNAL_CHECK{250};
}  // namespace

void HeadlessApplication::request_quit_from_signal() noexcept {
  g_quit_signalled.store(true);
}

void HeadlessLoop::post(std::function<void()> task) {
  post_after(0, std::move(task));
}

void HeadlessLoop::post_after(int delay_ms, std::function<void()> task) {
  const auto due = Clock::now() + std::chrono::milliseconds(delay_ms > 0 ? delay_ms : 0);
  std::lock_guard guard(lock_);
  if (ended_) return;
  tasks_.emplace(std::make_pair(due, posted_++), std::move(task));
  wake_.notify_all();
}

void HeadlessLoop::request_quit() {
  std::lock_guard guard(lock_);
  quit_ = true;
  wake_.notify_all();
}

void HeadlessLoop::run(const std::function<void()>& on_stop_signal) {
  std::unique_lock guard(lock_);
  while (!quit_) {
    if (g_quit_signalled.exchange(false)) {
      guard.unlock();
      platform::run_guarded(get_logger(), on_stop_signal, "Unexpected error while stopping: %s");
      guard.lock();
      // The loop ends on a stop signal even when the exit it runs failed half-way.
      quit_ = true;
      continue;
    }
    const auto now = Clock::now();
    if (tasks_.empty() || tasks_.begin()->first.first > now) {
      const auto until = tasks_.empty() ? now + SIGNAL_CHECK
                                        : std::min(tasks_.begin()->first.first, now + SIGNAL_CHECK);
      wake_.wait_until(guard, until);
      continue;
    }
    auto task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    guard.unlock();
    platform::run_guarded(get_logger(), task, "Unexpected error in a posted task: %s");
    guard.lock();
  }
  ended_ = true;
  tasks_.clear();
}

HeadlessApplication::HeadlessApplication(platform::Services& services,
                                         std::shared_ptr<TelemetryJournal> journal,
                                         std::shared_ptr<logbook::Logbook> logbook)
    : app_(services, loop_, std::move(journal), std::move(logbook)) {
  app_.start();
}

void HeadlessApplication::run() {
  // A stop signal runs the same exit as any other, here on the loop's thread: the signal handler
  // itself may only set a flag.
  loop_->run([this] { app_.quit(); });
}

void HeadlessApplication::post(std::function<void()> task) {
  loop_->post(std::move(task));
}

void HeadlessApplication::quit() {
  app_.quit();
}

void HeadlessApplication::set_session_end(std::function<void()> finish) {
  app_.set_session_end(std::move(finish));
}

}  // namespace corvane_skyloom
