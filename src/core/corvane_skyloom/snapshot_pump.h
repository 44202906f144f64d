// The pump that carries the engine's snapshots to the main window. The engine's worker pushes
// every snapshot it publishes; passes run on the interface thread on a fixed grid (the first one
// 200 ms after start, then every 400 ms) and draw only the newest snapshot taken. A pass is
// scheduled only when a snapshot is waiting, so an idle program does no work at all; and while the
// window is withdrawn nothing is drawn: the newest snapshot is kept and drawn when it shows again.
// Withdrawn, a snapshot the observer makes nothing new of (`observed_alike` to the one before)
// wakes nobody: it waits, in place of such a one still waiting, for the next pass or the showing.
//
//   SnapshotPump pump(callbacks);        // on the interface thread
//   pump.push(snap);                     // the engine's change callback, any thread
//   pump.set_shown(false);               // withdrawn: passes only keep the newest
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "corvane_skyloom/engine.h"

namespace corvane_skyloom {

class SnapshotPump {
 public:
  inline static constexpr int FIRST_PASS_MS = 200;
  inline static constexpr int INTERVAL_MS = 400;

  struct Callbacks {
    // Milliseconds on a monotonic clock.
    std::function<std::int64_t()> now_ms;
    // Runs `pass` on the interface thread `delay_ms` from now.
    std::function<void(int delay_ms, std::function<void()> pass)> schedule;
    // Runs `arm` on the interface thread soon; called on the pushing thread.
    std::function<void(std::function<void()> arm)> wake;
    // Sees every snapshot taken, in order, also while the window is withdrawn (landing notices).
    std::function<void(const Snapshot&)> observe;
    // Whether `observe`, having seen `before`, makes nothing new of `after`. Empty: never.
    // Called on the pushing thread.
    std::function<bool(const Snapshot& before, const Snapshot& after)> observed_alike;
    // Draws one snapshot. A failure is reported through `failed` and stops nothing.
    std::function<void(const Snapshot&)> draw;
    std::function<void(const char* what)> failed;
  };

  // Starts the grid now. Interface thread.
  explicit SnapshotPump(Callbacks callbacks);
  SnapshotPump(const SnapshotPump&) = delete;
  SnapshotPump& operator=(const SnapshotPump&) = delete;

  // Queues a snapshot; the first one after a pass wakes the pump, unless the window is withdrawn
  // and the observer makes nothing new of it. Any thread.
  void push(const Snapshot& snap);

  // Whether the window is on screen. Showing it draws the newest snapshot not yet drawn.
  // Interface thread.
  void set_shown(bool shown);

 private:
  // Interface thread.
  void arm();
  void pass();
  // Takes every waiting snapshot and lets the observer see each; the newest, if any, is returned.
  std::optional<Snapshot> take_and_observe();
  void draw_guarded(const Snapshot& snap);
  int delay_to_next_pass() const;

  Callbacks callbacks_;
  std::int64_t start_ms_ = 0;
  std::mutex lock_;
  std::deque<Snapshot> queue_;
  // Guarded by lock_: a wake is on its way and its pass has not taken the queue yet; the window
  // is withdrawn; the snapshot pushed last.
  bool wake_sent_ = false;
  bool withdrawn_ = false;
  std::optional<Snapshot> last_pushed_;
  // Interface thread only.
  bool armed_ = false;
  bool shown_ = true;
  std::optional<Snapshot> undrawn_;
};

}  // namespace corvane_skyloom
