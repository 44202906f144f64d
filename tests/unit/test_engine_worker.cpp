// The engine's worker: start and stop from other threads, errors inside a tick, and an engine that
// goes away while its worker sits in a network call. Runs under ThreadSanitizer in the tsan preset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/sim_source.h"
#include "support/fake_sim_source.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using corvane_skyloom::SkyloomApi;
using corvane_skyloom::SkyloomEngine;
using corvane_skyloom::Snapshot;
using corvane_skyloom::platform::HttpRequest;
using corvane_skyloom::platform::HttpResponse;
using corvane_skyloom::platform::HttpResult;
using corvane_skyloom::sim::FakeSimSource;
using corvane_skyloom::sim::Sample;
using ::testing::Contains;

const std::string kToken = "crvn_dev_workertest0001";

// Answers every request at once, or holds it until released.
class GateService final : public corvane_skyloom::platform::HttpTransport {
 public:
  HttpResult exchange(const HttpRequest& request) override {
    {
      std::unique_lock guard(lock_);
      ++requests_;
      entered_.notify_all();
      released_.wait(guard, [&] { return open_; });
    }
    HttpResponse response;
    response.status = 200;
    const bool telemetry = request.url.ends_with("/telemetry");
    response.body = telemetry
                        ? R"({"status":"accepted"})"
                        : R"({"active_flight":{"id":"f-1","dep_icao":"EGLL","arr_icao":"EGKK"}})";
    return response;
  }
  void close_gate() {
    std::lock_guard guard(lock_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard guard(lock_);
    open_ = true;
    released_.notify_all();
  }
  void wait_for_requests(int n) {
    std::unique_lock guard(lock_);
    entered_.wait(guard, [&] { return requests_ >= n; });
  }
  int requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  std::mutex lock_;
  std::condition_variable entered_, released_;
  bool open_ = true;
  int requests_ = 0;
};

std::vector<Sample> many_samples(int n) {
  Sample s;
  s.altitude_ft = 120;
  s.on_ground = true;
  return std::vector<Sample>(static_cast<std::size_t>(n), s);
}

// A virtual clock that the worker's sleep advances, with a tiny real pause so threads interleave.
// The worker keeps it alive: a stopped worker finishes its tick and sleep after the test is done.
struct FastTime {
  struct Clock {
    std::atomic<double> now{0.0};
  };
  std::shared_ptr<Clock> time = std::make_shared<Clock>();
  SkyloomEngine::Sleep sleep() {
    return [time = time](double seconds) {
      time->now = time->now + seconds;
      std::this_thread::sleep_for(1ms);
    };
  }
  SkyloomEngine::Clock clock() {
    return [time = time] { return time->now.load(); };
  }
};

template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// The scripted source, recording why it was detached.
class RecordingSource final : public FakeSimSource {
 public:
  using FakeSimSource::FakeSimSource;
  void disconnect(std::string_view reason) override {
    {
      std::lock_guard guard(lock_);
      reasons_.emplace_back(reason);
    }
    FakeSimSource::disconnect(reason);
  }
  std::vector<std::string> reasons() {
    std::lock_guard guard(lock_);
    return reasons_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> reasons_;
};

// The worker's pause comes from whoever builds the engine (the platform's precise sleep in the
// program): an engine without one is refused rather than left to pick one itself.
TEST(EngineWorker, AnEngineWithoutASleepIsRefused) {
  auto api = std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9",
                                          std::make_shared<GateService>());
  auto source = std::make_shared<FakeSimSource>(many_samples(1));
  EXPECT_THROW(
      SkyloomEngine(api, source, [] { return std::optional<std::string>(kToken); }, {}, {}),
      std::invalid_argument);
}

TEST(EngineWorker, StartTwiceRunsOneWorkerAndStopEndsIt) {
  skyloom_test::LogCapture log;
  auto service = std::make_shared<GateService>();
  auto api = std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9", service);
  auto source = std::make_shared<RecordingSource>(many_samples(100000));
  FastTime time;
  auto ticks_seen = std::make_shared<std::atomic<int>>(0);
  SkyloomEngine engine(
      api, source, [] { return std::optional<std::string>(kToken); },
      [ticks_seen](const Snapshot&) { ++*ticks_seen; }, time.sleep(), time.clock());
  engine.start();
  engine.start();
  ASSERT_TRUE(eventually([&] { return engine.snapshot().packets_sent >= 5; }));
  int starting = 0;
  for (const auto& line : log.lines())
    starting += line == "INFO Skyloom engine starting";
  EXPECT_EQ(starting, 1);

  engine.stop();
  // Detached on the caller's thread; the worker's last tick may attach it again.
  EXPECT_THAT(source->reasons(), Contains("app shutdown"));
  EXPECT_THAT(log.lines(), Contains("INFO Skyloom engine stopped"));
  // The worker finishes its current tick and sleep, then nothing more is published.
  std::this_thread::sleep_for(50ms);
  const int after_stop = *ticks_seen;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*ticks_seen, after_stop);
}

TEST(EngineWorker, RestartWhileTheOldWorkerFinishesLeavesExactlyOne) {
  auto service = std::make_shared<GateService>();
  auto api = std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9", service);
  auto source = std::make_shared<FakeSimSource>(many_samples(100000));
  FastTime time;
  SkyloomEngine engine(
      api, source, [] { return std::optional<std::string>(kToken); }, {}, time.sleep(),
      time.clock());
  for (int round = 0; round < 20; ++round) {
    engine.start();
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    engine.stop();
    engine.start();  // the stopped worker may still be inside its tick or its sleep
  }
  ASSERT_TRUE(eventually([&] { return engine.snapshot().packets_sent >= 3; }));
  // Counters keep rising from one worker: each sample is sent once, in order, never twice.
  const auto before = engine.snapshot();
  ASSERT_TRUE(
      eventually([&] { return engine.snapshot().packets_sent >= before.packets_sent + 5; }));
  const auto after = engine.snapshot();
  EXPECT_EQ(after.samples_sent - before.samples_sent, after.packets_sent - before.packets_sent);
  engine.stop();
}

TEST(EngineWorker, SnapshotCopiesAreWholeWhileTicksRun) {
  auto service = std::make_shared<GateService>();
  auto api = std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9", service);
  auto source = std::make_shared<FakeSimSource>(many_samples(100000));
  FastTime time;
  SkyloomEngine engine(
      api, source, [] { return std::optional<std::string>(kToken); }, {}, time.sleep(),
      time.clock());
  engine.start();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const Snapshot s = engine.snapshot();
      // Counters move together inside one publication.
      EXPECT_GE(s.samples_sent, s.packets_sent);
    }
  });
  ASSERT_TRUE(eventually([&] { return engine.snapshot().packets_sent >= 20; }));
  done = true;
  reader.join();
  engine.stop();
}

TEST(EngineWorker, AnUnexpectedErrorIsLoggedShownAndTheLoopGoesOn) {
  skyloom_test::LogCapture log;
  auto service = std::make_shared<GateService>();
  auto api = std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9", service);
  auto source = std::make_shared<FakeSimSource>(many_samples(100000));
  FastTime time;
  auto calls = std::make_shared<std::atomic<int>>(0);
  SkyloomEngine engine(
      api, source,
      [calls]() -> std::optional<std::string> {
        if (++*calls == 2) throw std::logic_error("token store exploded");
        return kToken;
      },
      {}, time.sleep(), time.clock());
  engine.start();
  ASSERT_TRUE(eventually([&] { return *calls >= 4; }));
  engine.stop();
  EXPECT_THAT(log.lines(), Contains("ERROR Unhandled engine error: token store exploded"));
  bool traced = false;
  for (const auto& trace : log.traces())
    traced |= trace.ends_with("logic_error: token store exploded");
  EXPECT_TRUE(traced);
}

TEST(EngineWorker, InternalErrorMessageKeepsTheState) {
  auto service = std::make_shared<GateService>();
  auto api = std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9", service);
  auto source = std::make_shared<FakeSimSource>(many_samples(10));
  // Shared with the worker, which finishes its tick after the stop.
  struct Seen {
    std::vector<Snapshot> snapshots;
    std::mutex lock;
    std::atomic<int> calls{0};
    std::atomic<double> now{0};
  };
  auto shared = std::make_shared<Seen>();
  SkyloomEngine engine(
      api, source,
      [shared]() -> std::optional<std::string> {
        if (++shared->calls == 3) throw std::runtime_error("boom");
        return kToken;
      },
      [shared](const Snapshot& s) {
        std::lock_guard guard(shared->lock);
        shared->snapshots.push_back(s);
      },
      [shared](double s) { shared->now = shared->now + s; },
      [shared] { return shared->now.load(); });
  engine.start();
  ASSERT_TRUE(eventually([&] { return shared->calls >= 4; }));
  engine.stop();
  std::lock_guard guard(shared->lock);
  const std::vector<Snapshot>& seen = shared->snapshots;
  auto it = std::find_if(seen.begin(), seen.end(),
                         [](const Snapshot& s) { return s.message == "Internal error: boom"; });
  ASSERT_NE(it, seen.end());
  ASSERT_NE(it, seen.begin());
  Snapshot expected = *(it - 1);
  expected.message = "Internal error: boom";
  EXPECT_EQ(*it, expected) << "only the message changes";
}

TEST(EngineWorker, EngineDestroyedDuringANetworkCallLeavesTheWorkerSafe) {
  auto service = std::make_shared<GateService>();
  auto api = std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9", service);
  auto source = std::make_shared<FakeSimSource>(many_samples(100));
  auto published = std::make_shared<std::atomic<int>>(0);
  service->close_gate();
  {
    // The clock and sleep are shared with the worker, which outlives the engine.
    auto time = std::make_shared<FastTime>();
    SkyloomEngine engine(
        api, source, [] { return std::optional<std::string>(kToken); },
        [published](const Snapshot&) { ++*published; },
        [time](double seconds) { time->sleep()(seconds); }, [time] { return time->clock()(); });
    engine.start();
    service->wait_for_requests(1);  // the worker now sits in the heartbeat
  }                                 // destroyed without waiting for the worker
  api.reset();
  source.reset();
  const int before = *published;
  service->open_gate();  // the call returns into a worker that must own everything it touches
  ASSERT_TRUE(eventually([&] { return *published > before; }));
  std::this_thread::sleep_for(30ms);
  const int settled = service->requests();
  EXPECT_LE(settled, 2) << "the interrupted tick finishes (heartbeat, then its upload)";
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(service->requests(), settled) << "a stopped worker does not tick again";
}

}  // namespace
