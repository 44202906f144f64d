#include "corvane_skyloom/snapshot_pump.h"

#include <exception>

#include "corvane_skyloom/platform/failure.h"

namespace corvane_skyloom {

SnapshotPump::SnapshotPump(Callbacks callbacks) : callbacks_(std::move(callbacks)) {
  start_ms_ = callbacks_.now_ms();
}

void SnapshotPump::push(const Snapshot& snap) {
  bool first = false;
  {
    std::lock_guard guard(lock_);
    first = queue_.empty();
    queue_.push_back(snap);
  }
  // Only the first snapshot after a pass wakes the interface; the rest wait for that pass.
  if (first) callbacks_.wake([this] { arm(); });
}

int SnapshotPump::delay_to_next_pass() const {
  // Passes keep to the grid: 200 ms after start, then every 400 ms.
  const std::int64_t since_first = callbacks_.now_ms() - (start_ms_ + FIRST_PASS_MS);
  if (since_first <= 0) return static_cast<int>(-since_first);
  const std::int64_t into_interval = since_first % INTERVAL_MS;
  return into_interval == 0 ? 0 : static_cast<int>(INTERVAL_MS - into_interval);
}

void SnapshotPump::arm() {
  if (armed_) return;
  armed_ = true;
  callbacks_.schedule(delay_to_next_pass(), [this] { pass(); });
}

void SnapshotPump::pass() {
  // Cleared before taking, so that a snapshot pushed from here on arms the next pass.
  armed_ = false;
  std::deque<Snapshot> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(queue_);
  }
  if (taken.empty()) return;
  for (const Snapshot& snap : taken) {
    try {
      callbacks_.observe(snap);
    } catch (...) {
      callbacks_.failed(platform::describe_current_exception().c_str());
    }
  }
  if (!shown_) {
    undrawn_ = std::move(taken.back());
    return;
  }
  undrawn_.reset();
  draw_guarded(taken.back());
}

void SnapshotPump::set_shown(bool shown) {
  shown_ = shown;
  if (!shown_ || !undrawn_) return;
  const Snapshot snap = std::move(*undrawn_);
  undrawn_.reset();
  draw_guarded(snap);
}

void SnapshotPump::draw_guarded(const Snapshot& snap) {
  try {
    callbacks_.draw(snap);
  } catch (...) {
    callbacks_.failed(platform::describe_current_exception().c_str());
  }
}

}  // namespace corvane_skyloom
