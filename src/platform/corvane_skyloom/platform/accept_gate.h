// The close rule both loopback listeners follow: one thread may wait in accept() while another
// calls close(), and the listening socket's handle is released only once no thread is inside
// accept() any more, so the handle can never be reused under a waiting thread.
//
//   auto pass = gate_.enter();              // in accept(): nothing once closed
//   if (!pass) return std::nullopt;
//   ... wait on the socket and the wake-up, unlocked ...
//   if (gate_.closed()) return std::nullopt;
//
//   gate_.close([&] { wake(); }, [&] { release_handles(); });   // in close()
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace corvane_skyloom::platform {

class AcceptGate {
 public:
  // Held by a thread inside accept(); while any pass exists, close() does not release the handles.
  class Pass {
   public:
    explicit Pass(AcceptGate& gate) : gate_(&gate) {}
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (gate_ == nullptr) return;
      std::lock_guard guard(gate_->lock_);
      if (--gate_->waiters_ == 0) gate_->idle_.notify_all();
    }

   private:
    AcceptGate* gate_;
  };

  // A pass for one accept(), or nothing when the listener is closed already.
  std::optional<Pass> enter() {
    std::lock_guard guard(lock_);
    if (closed_) return std::nullopt;
    ++waiters_;
    return std::optional<Pass>(std::in_place, *this);
  }

  bool closed() const {
    std::lock_guard guard(lock_);
    return closed_;
  }

  // Marks the listener closed and runs `wake` once (the first call only), then waits for every
  // pass to be returned and runs `release` (every call; it must be safe to repeat).
  template <typename Wake, typename Release>
  void close(Wake&& wake, Release&& release) noexcept {
    std::unique_lock guard(lock_);
    if (!closed_) {
      closed_ = true;
      wake();
    }
    idle_.wait(guard, [&] { return waiters_ == 0; });
    release();
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable idle_;
  bool closed_ = false;
  int waiters_ = 0;
};

}  // namespace corvane_skyloom::platform
