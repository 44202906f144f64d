/*
 * Runs tasks from any thread on the interface thread, by way of a hidden window that belongs to
 * that thread. Posting puts a task in a locked queue and sends the window one wake-up message; the
 * window procedure then takes the whole queue and runs it in order. Delayed tasks wait in a map
 * keyed by timer id, which is used without the lock and so belongs to the interface thread. Once
 * closed, the loop drops what is waiting and takes no more.
 */
#include "corvane_skyloom/ui/ui_loop.h"

#include <system_error>
#include <utility>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/ui/window.h"

namespace corvane_skyloom::ui {

namespace {

constexpr UINT WM_RUN_QUEUED = WM_APP + 1;
constexpr UINT WM_END_LOOP = WM_APP + 2;
constexpr wchar_t CLASS_NAME[] = L"CorvaneSkyloomUiLoop";

}  // namespace

std::shared_ptr<UiLoop> UiLoop::create() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &UiLoop::window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = CLASS_NAME;
  register_class_once(wc);
  std::shared_ptr<UiLoop> loop(new UiLoop());
  // Whichever thread calls create becomes the interface thread, since a window's messages reach
  // the thread that created it.
  loop->thread_id_ = GetCurrentThreadId();
  loop->window_ = create_window_patiently(0, CLASS_NAME, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          "the interface loop's window");
  SetWindowLongPtrW(loop->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(loop.get()));
  return loop;
}

UiLoop::~UiLoop() {
  // The last owner may be a worker thread: the window is then left to the process's end, since
  // only its own thread may destroy it.
  if (window_ != nullptr && GetCurrentThreadId() == thread_id_) {
    // Cleared first, so messages sent during DestroyWindow go to the default procedure and not to
    // an object being destroyed.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void UiLoop::post(Task task) {
  std::unique_lock guard(lock_);
  if (closed_) return;  // `task` is destroyed on return, on this thread
  queue_.push_back(std::move(task));
  if (wake_pending_) return;
  // One wake-up serves the whole queue: three posts before the loop gets to it send one message,
  // and run_queued runs all three.
  wake_pending_ = true;
  if (!PostMessageW(window_, WM_RUN_QUEUED, 0, 0)) {
    // The message queue is full: the task waits and goes with the next wake-up that works.
    wake_pending_ = false;
  }
}

void UiLoop::post_after(int delay_ms, Task task) {
  if (delay_ms <= 0) {
    post(std::move(task));
    return;
  }
  if (GetCurrentThreadId() == thread_id_) {
    start_timer(delay_ms, std::move(task));
    return;
  }
  // Timers belong to the interface thread: set it there.
  post([self = shared_from_this(), delay_ms, task = std::move(task)]() mutable {
    // The delay starts counting when this runs, so time spent in the queue comes on top of it.
    self->start_timer(delay_ms, std::move(task));
  });
}

void UiLoop::request_quit() {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
  }
  // PostQuitMessage acts on the calling thread, so the request travels through the window to the
  // interface thread. If that post fails, WM_QUIT goes straight to the thread.
  if (!PostMessageW(window_, WM_END_LOOP, 0, 0)) PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
}

void UiLoop::close() {
  std::deque<Task> dropped;
  std::map<UINT_PTR, Task> dropped_timers;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    // Swapped out rather than cleared under the lock: destroying a task can run code that posts
    // again, which would wait for this same lock.
    dropped.swap(queue_);
  }
  for (const auto& [id, task] : timers_)
    KillTimer(window_, id);
  dropped_timers.swap(timers_);
  // `dropped` and `dropped_timers` are destroyed here, outside the lock.
}

bool UiLoop::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

void UiLoop::start_timer(int delay_ms, Task task) {
  if (closed()) return;
  // Ids count up, so a late WM_TIMER from an ended timer does not find a newer task.
  const UINT_PTR id = next_timer_++;
  if (SetTimer(window_, id, static_cast<UINT>(delay_ms), nullptr) == 0) {
    get_logger().error("Could not schedule work on the interface loop (error %s)",
                       static_cast<unsigned long>(GetLastError()));
    return;
  }
  timers_.emplace(id, std::move(task));
}

void UiLoop::run_timer(UINT_PTR id) {
  // Windows timers repeat until killed; this makes each one fire once.
  KillTimer(window_, id);
  const auto found = timers_.find(id);
  if (found == timers_.end()) return;
  // Moved out of the map before it runs, because the task may itself add timers or close the loop.
  Task task = std::move(found->second);
  timers_.erase(found);
  if (!closed()) run_guarded(task);
}

void UiLoop::run_queued() {
  std::deque<Task> batch;
  {
    std::lock_guard guard(lock_);
    // Reset together with the swap: a task posted while the batch runs sends its own wake-up and
    // goes in the next batch.
    wake_pending_ = false;
    batch.swap(queue_);
  }
  for (const Task& task : batch) {
    // Checked before each task, since an earlier one may have closed the loop; the rest are then
    // destroyed without running.
    if (closed()) return;
    run_guarded(task);
  }
}

void UiLoop::run_guarded(const Task& task) {
  platform::run_guarded(get_logger(), task, "Unexpected error in a posted task: %s");
}

LRESULT CALLBACK UiLoop::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* loop = reinterpret_cast<UiLoop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (loop != nullptr) {
    switch (message) {
      case WM_RUN_QUEUED:
        loop->run_queued();
        return 0;
      case WM_TIMER:
        loop->run_timer(static_cast<UINT_PTR>(wparam));
        return 0;
      case WM_END_LOOP:
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace corvane_skyloom::ui
