// The per-flight upload queue as a table of runs: outages, rate limits, "no_active_flight"
// answers and restarts around a change of flight. Every row checks what each flight received, and
// that no sample ever reaches a flight it was not recorded for (flight A's touchdown never
// completes flight B).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/telemetry_journal.h"
#include "corvane_skyloom/telemetry_queue.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using corvane_skyloom::TelemetryJournal;
using corvane_skyloom::TelemetryQueue;
using corvane_skyloom::sim::Sample;
using ::testing::ElementsAreArray;

constexpr std::size_t BATCH = 2;
constexpr std::size_t KEEP = 600;

// Sample n, told apart by its time stamp; the touchdown carries a trace.
Sample numbered(int n, bool touchdown = false) {
  Sample s;
  s.altitude_ft = touchdown ? 420 : 1500;
  s.on_ground = touchdown;
  if (touchdown) s.vs_airborne = std::vector<int>{-240, -180};
  s.recorded_at = "2026-12-15T10:00:" + std::to_string(10 + n) + "Z";
  return s;
}

int number_of(const Sample& s) {
  return std::stoi(s.recorded_at.substr(17, 2)) - 10;
}

// One step of a run, as the engine takes it.
struct Step {
  enum Kind {
    name,         // an answered heartbeat or poll names `flight` ("" for none)
    record,       // a reading, sample `n` (`touchdown` for one on the ground with a trace)
    accepted,     // an upload answered "accepted" (nothing when a back-off holds)
    unreachable,  // an upload that failed on the network
    rate_limit,   // an upload answered 429: uploads wait `n` seconds
    no_active,    // an upload answered "no_active_flight": the engine then has no flight
    wait,         // `n` seconds pass
    restart,      // the program exits (the journal is flushed) and starts again
  } kind;
  std::string flight;
  int n = 0;
  bool touchdown = false;
};

Step name(std::string flight) {
  return {Step::name, std::move(flight)};
}
Step record(int n, bool touchdown = false) {
  return {Step::record, "", n, touchdown};
}
const Step accepted{Step::accepted};
const Step unreachable{Step::unreachable};
const Step no_active{Step::no_active};
const Step restart{Step::restart};
Step rate_limit(int seconds) {
  return {Step::rate_limit, "", seconds};
}
Step wait(int seconds) {
  return {Step::wait, "", seconds};
}

struct Row {
  const char* name;
  std::vector<Step> steps;
  std::map<std::string, std::vector<int>> delivered;  // what each flight received, in order
  std::size_t dropped_lines = 0;                      // INFO lines about dropped samples
  bool needs_journal = false;
};

// Runs the steps against a queue the way the engine drives it; returns what each flight received.
class QueueRun {
 public:
  QueueRun(const Row& row, std::optional<std::filesystem::path> journal_file)
      : file_(journal_file) {
    start();
    for (const Step& step : row.steps)
      take(step);
  }

  std::map<std::string, std::vector<int>> delivered;
  std::map<int, std::string> recorded_for;

 private:
  void start() {
    queue_ = std::make_unique<TelemetryQueue>(file_ ? std::make_shared<TelemetryJournal>(*file_)
                                                    : nullptr);
    active_.reset();
  }

  void upload(const std::function<void()>& answer) {
    if (!active_ || queue_->holding_back(now_)) return;
    const auto& batch = queue_->take_batch(*active_, BATCH);
    if (batch.empty()) return;
    sending_ = batch;
    answer();
  }

  void take(const Step& step) {
    switch (step.kind) {
      case Step::name:
        active_ = step.flight.empty() ? std::nullopt : std::optional(step.flight);
        queue_->flight_named(active_);
        return;
      case Step::record:
        if (const auto recording = queue_->recording_for(active_)) {
          queue_->push(*recording, numbered(step.n, step.touchdown));
          recorded_for[step.n] = recording->flight_id;
        }
        return;
      case Step::accepted:
        upload([&] {
          for (const Sample& s : sending_)
            delivered[*active_].push_back(number_of(s));
          queue_->sent();
        });
        return;
      case Step::unreachable:
        upload([&] { queue_->unreachable(KEEP); });
        return;
      case Step::rate_limit:
        upload([&] { queue_->rate_limited(now_ + step.n); });
        return;
      case Step::no_active:
        upload([&] {
          queue_->sent();  // delivered, but the service took it for no flight
          active_.reset();
        });
        return;
      case Step::wait:
        now_ += step.n;
        return;
      case Step::restart:
        queue_->flush();
        start();
        return;
    }
  }

  std::optional<std::filesystem::path> file_;
  std::unique_ptr<TelemetryQueue> queue_;
  std::optional<std::string> active_;
  std::vector<Sample> sending_;
  double now_ = 100.0;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"outage, then the same flight",
       {name("A"), record(1), accepted, record(2), unreachable, record(3, true), unreachable,
        name("A"), record(4), accepted, accepted},
       {{"A", {1, 2, 3, 4}}}},
      {"outage, then another flight",
       {name("A"), record(1), accepted, record(2), unreachable, record(3, true), unreachable,
        name("B"), record(4), accepted},
       {{"A", {1}}, {"B", {4}}},
       1},
      {"back-off across a flight change",
       {name("A"), record(1), rate_limit(10), record(2), accepted, name("B"), record(3), accepted,
        wait(10), record(4), accepted},
       {{"B", {3, 4}}},
       1},
      {"no_active_flight, then another flight",
       {name("A"), record(1), unreachable, record(2), unreachable, record(3, true), no_active,
        record(4), name("B"), record(5), accepted},
       {{"B", {5}}},
       1},
      {"no_active_flight, then the same flight",
       {name("A"), record(1), unreachable, record(2), unreachable, record(3, true), no_active,
        record(4), name(""), record(5), name("A"), record(6), accepted, accepted},
       {{"A", {3, 6}}}},
      {"a restart between, the same flight",
       {name("A"), record(1), unreachable, record(2, true), unreachable, restart, name("A"),
        record(3), accepted, accepted},
       {{"A", {1, 2, 3}}},
       0,
       true},
      {"a restart between, another flight",
       {name("A"), record(1), unreachable, record(2, true), unreachable, restart, name("B"),
        record(3), accepted},
       {{"B", {3}}},
       1,
       true},
      {"a restart while the service is still down, then the same flight",
       {name("A"), record(1), unreachable, restart, record(2), record(3, true), record(4),
        name("A"), record(5), accepted, accepted, accepted},
       {{"A", {1, 2, 3, 4, 5}}},
       0,
       true},
      {"a restart while the service is still down, then another flight",
       {name("A"), record(1), unreachable, restart, record(2), record(3, true), name("B"),
        record(4), accepted},
       {{"B", {4}}},
       1,
       true},
      {"a restart while the service is still down, then no flight",
       {name("A"), record(1), unreachable, restart, record(2), record(3, true), name(""), record(4),
        name("A"), record(5), accepted},
       {{"A", {5}}},
       1,
       true},
      {"a restart with nothing left unsent knows no flight",
       {name("A"), record(1), accepted, restart, record(2), name("A"), record(3), accepted},
       {{"A", {1, 3}}},
       0,
       true},
  };
  return table;
}

TEST(TelemetryQueue, SamplesGoOnlyToTheFlightTheyWereRecordedFor) {
  for (const bool with_journal : {true, false}) {
    for (const Row& row : rows()) {
      if (row.needs_journal && !with_journal) continue;
      SCOPED_TRACE(std::string(row.name) + (with_journal ? ", journal" : ", memory only"));
      skyloom_test::TempDir dir;
      skyloom_test::LogCapture log;
      const QueueRun run(
          row, with_journal ? std::optional(dir.path() / "telemetry.journal") : std::nullopt);
      EXPECT_EQ(run.delivered, row.delivered);
      for (const auto& [flight, numbers] : run.delivered) {
        for (const int n : numbers)
          EXPECT_EQ(run.recorded_for.at(n), flight) << "sample " << n;
      }
      std::size_t dropped = 0;
      for (const auto& line : log.lines())
        dropped += line.starts_with("INFO Dropped") ? 1 : 0;
      EXPECT_EQ(dropped, row.dropped_lines) << testing::PrintToString(log.lines());
    }
  }
}

// The line says how many samples of which flight went, once per change of flight.
TEST(TelemetryQueue, DroppingAnotherFlightsSamplesIsOneInfoLine) {
  skyloom_test::LogCapture log;
  TelemetryQueue queue;
  queue.flight_named("A");
  for (int n = 0; n < 5; ++n)
    queue.push({"A", true}, numbered(n));
  queue.unreachable(KEEP);
  queue.flight_named("B");
  queue.flight_named("B");
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_THAT(log.lines(),
              ElementsAreArray({"INFO Dropped 5 queued telemetry samples of flight A: Corvane now "
                                "names another flight"}));
}

}  // namespace
