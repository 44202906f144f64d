// The snapshot pump: passes keep to the 200 ms / 400 ms grid, only the newest snapshot of a pass is
// drawn, nothing is scheduled while no snapshot waits, nothing is drawn while the window is
// withdrawn (the newest is drawn when it shows again), every snapshot is observed, and a drawing
// that fails stops no later pass. Driven by a fake clock and a fake interface loop.
#include "corvane_skyloom/snapshot_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane_skyloom::Snapshot;
using corvane_skyloom::SnapshotPump;

Snapshot numbered(std::int64_t n) {
  Snapshot snap;
  snap.samples_sent = n;
  return snap;
}

// The interface loop and its clock: closures woken or scheduled run when time is advanced.
class FakeLoop : public testing::Test {
 protected:
  SnapshotPump::Callbacks callbacks() {
    SnapshotPump::Callbacks c;
    c.now_ms = [this] { return now_ms_; };
    c.schedule = [this](int delay_ms, std::function<void()> pass) {
      scheduled_at_.push_back(now_ms_ + delay_ms);
      timers_.emplace(now_ms_ + delay_ms, std::move(pass));
    };
    c.wake = [this](std::function<void()> arm) { woken_.push_back(std::move(arm)); };
    c.observe = [this](const Snapshot& snap) { observed_.push_back(snap.samples_sent); };
    c.draw = [this](const Snapshot& snap) {
      if (snap.samples_sent < 0) throw std::runtime_error("cannot draw");
      drawn_.push_back(snap.samples_sent);
    };
    c.failed = [this](const char* what) { failures_.push_back(what); };
    return c;
  }

  // Runs what was woken, then every timer due up to `ms` from the start, in time order.
  void run_until(std::int64_t ms) {
    run_woken();
    while (!timers_.empty() && timers_.begin()->first <= ms) {
      auto due = timers_.begin();
      now_ms_ = due->first;
      auto pass = std::move(due->second);
      timers_.erase(due);
      pass();
      run_woken();
    }
    now_ms_ = ms;
  }
  void run_woken() {
    auto woken = std::move(woken_);
    woken_.clear();
    for (auto& arm : woken)
      arm();
  }

  std::int64_t now_ms_ = 1000;
  std::multimap<std::int64_t, std::function<void()>> timers_;
  std::vector<std::function<void()>> woken_;
  std::vector<std::int64_t> scheduled_at_;
  std::vector<std::int64_t> observed_;
  std::vector<std::int64_t> drawn_;
  std::vector<std::string> failures_;
};

TEST_F(FakeLoop, OnlyTheNewestOfAPassIsDrawnAndEveryOneIsObserved) {
  SnapshotPump pump(callbacks());
  for (int n = 1; n <= 5; ++n)
    pump.push(numbered(n));
  EXPECT_EQ(woken_.size(), 1u) << "only the first snapshot after a pass wakes the interface";
  run_until(1200);
  EXPECT_EQ(drawn_, (std::vector<std::int64_t>{5}));
  EXPECT_EQ(observed_, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // The pass took every snapshot: the next one wakes the interface again.
  pump.push(numbered(6));
  EXPECT_EQ(woken_.size(), 1u);
}

TEST_F(FakeLoop, PassesKeepToTheGridAndNoneIsScheduledWhileNothingWaits) {
  SnapshotPump pump(callbacks());  // started at 1000: passes at 1200, 1600, 2000, ...
  struct Row {
    std::int64_t push_at;
    std::int64_t pass_at;
  };
  const Row rows[] = {{1000, 1200}, {1200, 1200}, {1201, 1600}, {1599, 1600},
                      {1600, 1600}, {5000, 5200}, {9999, 10000}};
  for (const Row& row : rows) {
    SCOPED_TRACE("pushed at " + std::to_string(row.push_at));
    run_until(row.push_at);
    const auto drawn_before = drawn_.size();
    scheduled_at_.clear();
    pump.push(numbered(row.push_at));
    run_woken();
    ASSERT_EQ(scheduled_at_, (std::vector<std::int64_t>{row.pass_at}));
    run_until(row.pass_at);
    EXPECT_EQ(drawn_.size(), drawn_before + 1);
    // An idle program: later passes are not scheduled at all.
    EXPECT_TRUE(timers_.empty());
  }
}

TEST_F(FakeLoop, ASnapshotPushedWhileAPassIsPendingIsDrawnByThatPass) {
  SnapshotPump pump(callbacks());
  run_until(1300);
  pump.push(numbered(1));
  run_until(1500);
  pump.push(numbered(2));
  EXPECT_TRUE(woken_.empty());
  run_until(1600);
  EXPECT_EQ(drawn_, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(scheduled_at_.size(), 1u);
}

TEST_F(FakeLoop, WithdrawnNothingIsDrawnAndTheNewestIsDrawnWhenShown) {
  SnapshotPump pump(callbacks());
  pump.set_shown(false);
  pump.push(numbered(1));
  run_until(1200);
  pump.push(numbered(2));
  pump.push(numbered(3));
  run_until(1600);
  EXPECT_TRUE(drawn_.empty());
  EXPECT_EQ(observed_, (std::vector<std::int64_t>{1, 2, 3})) << "landings are noticed while hidden";
  pump.set_shown(true);
  EXPECT_EQ(drawn_, (std::vector<std::int64_t>{3}));
  // Shown again with nothing new: nothing more is drawn.
  pump.set_shown(false);
  pump.set_shown(true);
  EXPECT_EQ(drawn_, (std::vector<std::int64_t>{3}));
}

TEST_F(FakeLoop, WithdrawnASnapshotTheObserverMakesNothingNewOfWakesNobody) {
  SnapshotPump::Callbacks c = callbacks();
  c.observed_alike = [](const Snapshot& before, const Snapshot& after) {
    return before.completed_flight == after.completed_flight;
  };
  SnapshotPump pump(c);
  pump.set_shown(false);
  pump.push(numbered(1));  // the first one is always news
  run_until(1200);
  EXPECT_EQ(observed_, (std::vector<std::int64_t>{1}));
  for (int n = 2; n <= 4; ++n)
    pump.push(numbered(n));
  EXPECT_TRUE(woken_.empty()) << "nothing new for the observer: the interface sleeps";
  run_until(3000);
  EXPECT_TRUE(timers_.empty());
  EXPECT_EQ(observed_, (std::vector<std::int64_t>{1}));
  // A landing is news: it wakes the interface, after the newest of the quiet ones, in order.
  Snapshot landed = numbered(5);
  landed.completed_flight = "CRVN-1";
  pump.push(landed);
  EXPECT_EQ(woken_.size(), 1u);
  run_until(3200);
  EXPECT_EQ(observed_, (std::vector<std::int64_t>{1, 4, 5}));
  Snapshot still_landed = numbered(6);
  still_landed.completed_flight = "CRVN-1";
  pump.push(still_landed);
  run_until(4000);
  EXPECT_TRUE(woken_.empty());
  EXPECT_TRUE(drawn_.empty());
  // Shown again: the one that waited is observed and drawn at once.
  pump.set_shown(true);
  EXPECT_EQ(observed_, (std::vector<std::int64_t>{1, 4, 5, 6}));
  EXPECT_EQ(drawn_, (std::vector<std::int64_t>{6}));
  // Shown, every snapshot wakes the interface as before.
  pump.push(still_landed);
  EXPECT_EQ(woken_.size(), 1u);
}

TEST_F(FakeLoop, ADrawingThatFailsStopsNoLaterPass) {
  SnapshotPump pump(callbacks());
  pump.push(numbered(-1));
  run_until(1200);
  pump.push(numbered(7));
  run_until(1600);
  EXPECT_EQ(failures_, (std::vector<std::string>{"cannot draw"}));
  EXPECT_EQ(drawn_, (std::vector<std::int64_t>{7}));
}

// The engine's worker pushes while the interface thread runs passes: every snapshot is observed
// once and in order, none is left waiting after the last push, and each wake brings one pass.
TEST(SnapshotPumpThreads, PushesFromAnotherThreadDuringPassesAreAllTakenInOrder) {
  std::mutex woken_lock;
  std::vector<std::function<void()>> woken;
  std::size_t wakes = 0;
  // Interface thread only.
  std::function<void()> pass;
  std::vector<std::int64_t> observed;
  std::size_t passes = 0;
  std::size_t drawn = 0;
  SnapshotPump::Callbacks c;
  c.now_ms = [] { return std::int64_t{0}; };
  c.schedule = [&](int, std::function<void()> p) {
    ASSERT_FALSE(pass) << "one pass at a time";
    pass = std::move(p);
  };
  c.wake = [&](std::function<void()> arm) {
    std::lock_guard guard(woken_lock);
    woken.push_back(std::move(arm));
    ++wakes;
  };
  std::atomic<std::int64_t> observed_count{0};
  c.observe = [&](const Snapshot& snap) {
    observed.push_back(snap.samples_sent);
    ++observed_count;
  };
  c.draw = [&](const Snapshot&) { ++drawn; };
  c.failed = [](const char*) {};
  SnapshotPump pump(c);

  // Runs what was woken and the pass it armed, as the interface loop would.
  const auto run_interface = [&] {
    std::vector<std::function<void()>> arms;
    {
      std::lock_guard guard(woken_lock);
      arms.swap(woken);
    }
    for (auto& arm : arms)
      arm();
    if (pass) {
      auto due = std::move(pass);
      pass = nullptr;
      due();
      ++passes;
    }
  };

  // The worker pushes bursts of snapshots while the interface thread runs, and after each burst
  // waits until every snapshot it pushed has been observed: one left waiting for a wake that never
  // comes shows as a burst never taken.
  constexpr int ROUNDS = 2000;
  std::atomic<bool> done{false};
  std::atomic<bool> stranded{false};
  std::int64_t pushed = 0;
  std::thread worker([&] {
    for (int round = 0; round < ROUNDS && !stranded; ++round) {
      for (int n = 0; n <= round % 40; ++n)
        pump.push(numbered(pushed++));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (observed_count < pushed) {
        if (std::chrono::steady_clock::now() > deadline) {
          stranded = true;
          break;
        }
        std::this_thread::yield();
      }
    }
    done = true;
  });
  while (!done) {
    run_interface();
    std::this_thread::yield();
  }
  worker.join();
  run_interface();

  EXPECT_FALSE(stranded) << "a pushed snapshot was left waiting";
  ASSERT_EQ(observed.size(), static_cast<std::size_t>(pushed)) << "none lost, none twice";
  for (std::int64_t n = 0; n < pushed; ++n)
    ASSERT_EQ(observed[static_cast<std::size_t>(n)], n) << "in the order pushed";
  EXPECT_EQ(wakes, passes) << "each wake brings one pass, and only a wake brings one";
  EXPECT_EQ(drawn, passes) << "every pass took something";
}

}  // namespace
