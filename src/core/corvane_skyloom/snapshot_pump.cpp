#include "corvane_skyloom/snapshot_pump.h"

#include <exception>

#include "corvane_skyloom/platform/failure.h"

namespace corvane_skyloom {

SnapshotPump::SnapshotPump(Callbacks callbacks) : callbacks_(std::move(callbacks)) {
  start_ms_ = callbacks_.now_ms();
}

void SnapshotPump::push(const Snapshot& snap) {
  {
    std::lock_guard guard(lock_);
    // Withdrawn, nothing is drawn: a snapshot matters now only when the observer may make
    // something of it. One it makes nothing new of stands in for such a one still waiting.
    const bool quiet = withdrawn_ && last_pushed_ && callbacks_.observed_alike &&
                       callbacks_.observed_alike(*last_pushed_, snap);
    last_pushed_ = snap;
    if (quiet && !queue_.empty()) {
      queue_.back() = snap;
      return;
    }
    queue_.push_back(snap);
    // Only the first snapshot after a pass wakes the interface; the rest wait for that pass.
    if (quiet || wake_sent_) return;
    wake_sent_ = true;
  }
  callbacks_.wake([this] { arm(); });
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

std::optional<Snapshot> SnapshotPump::take_and_observe() {
  std::deque<Snapshot> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(queue_);
    wake_sent_ = false;  // a snapshot pushed from here on wakes the interface again
  }
  if (taken.empty()) return std::nullopt;
  for (const Snapshot& snap : taken) {
    try {
      callbacks_.observe(snap);
    } catch (...) {
      callbacks_.failed(platform::describe_current_exception().c_str());
    }
  }
  return std::move(taken.back());
}

void SnapshotPump::pass() {
  // Cleared before taking, so that a snapshot pushed from here on arms the next pass.
  armed_ = false;
  std::optional<Snapshot> newest = take_and_observe();
  if (!newest) return;
  if (!shown_) {
    undrawn_ = std::move(newest);
    return;
  }
  undrawn_.reset();
  draw_guarded(*newest);
}

void SnapshotPump::set_shown(bool shown) {
  shown_ = shown;
  {
    std::lock_guard guard(lock_);
    withdrawn_ = !shown;
  }
  if (!shown_) return;
  // Snapshots that waited quietly while withdrawn are observed and the newest drawn now.
  if (std::optional<Snapshot> newest = take_and_observe()) undrawn_ = std::move(newest);
  if (!undrawn_) return;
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
