// The engine with its telemetry journal: long outages and back-offs lose nothing and keep the
// order of recording, samples of an earlier run go out for their own flight only, the touchdown
// and the engine's stop reach the disk at once, a token change drops everything, and a journal
// that cannot be written is shown and survived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/diagnostics.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/sim_source.h"
#include "corvane_skyloom/telemetry_journal.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvane_skyloom::SkyloomApi;
using corvane_skyloom::SkyloomEngine;
using corvane_skyloom::State;
using corvane_skyloom::TelemetryJournal;
using corvane_skyloom::sim::Sample;
using nlohmann::ordered_json;
namespace http = corvane_skyloom::platform;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* FLIGHT = "5e0c7a2b-1111-4000-8000-00000000f001";
constexpr const char* OTHER_FLIGHT = "5e0c7a2b-2222-4000-8000-00000000f002";

// The service as a switch: up, down on the network, or rate limiting; it stores what it accepts
// by `recorded_at`, in the order it arrives.
class SwitchedService final : public corvane_skyloom::platform::HttpTransport {
 public:
  enum class Mode { up, down, rate_limited };

  http::HttpResult exchange(const http::HttpRequest& request) override {
    if (request.url.ends_with("/telemetry") && on_upload) on_upload();
    std::lock_guard guard(lock_);
    if (mode_ == Mode::down)
      return http::HttpFailure{"cannot_connect", "connection refused", false};
    http::HttpResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", "application/json"}};
    if (request.url.ends_with("/telemetry")) {
      if (mode_ == Mode::rate_limited) {
        response.status = 429;
        response.body = ordered_json{{"retry_after_ms", 1'200'000}}.dump();
        return response;
      }
      const ordered_json body = ordered_json::parse(*request.body);
      for (const auto& sample : body["samples"])
        stored_.push_back(sample["recorded_at"].get<std::string>());
      response.body = ordered_json{{"status", "accepted"}}.dump();
      return response;
    }
    ordered_json flight = nullptr;
    if (flight_) flight = {{"id", *flight_}, {"dep_icao", "KASE"}, {"arr_icao", "KDEN"}};
    response.body = ordered_json{{"ok", true}, {"active_flight", flight}}.dump();
    return response;
  }

  void set_mode(Mode mode) {
    std::lock_guard guard(lock_);
    mode_ = mode;
  }
  void set_flight(std::optional<std::string> id) {
    std::lock_guard guard(lock_);
    flight_ = std::move(id);
  }
  // Called on the engine's thread as each upload arrives, before it is answered.
  std::function<void()> on_upload;

  std::vector<std::string> stored() const {
    std::lock_guard guard(lock_);
    return stored_;
  }

 private:
  mutable std::mutex lock_;
  Mode mode_ = Mode::up;
  std::optional<std::string> flight_ = FLIGHT;
  std::vector<std::string> stored_;
};

// Sample n of a flight, told apart by its time stamp.
Sample numbered(int n) {
  Sample s;
  s.altitude_ft = 9000;
  s.on_ground = false;
  s.phase = "cruise";
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "2026-12-15T%02d:%02d:%02d.500000Z", 10 + n / 3600,
                n / 60 % 60, n % 60);
  s.recorded_at = stamp;
  return s;
}

std::vector<Sample> flight_of(int count, int first = 0) {
  std::vector<Sample> out;
  for (int n = first; n < first + count; ++n)
    out.push_back(numbered(n));
  return out;
}

// A simulator that is always there and gives sample n at its n-th read (from `first` on), or the
// sample put in `replaced` for n.
class NumberedSource final : public corvane_skyloom::sim::SimSource {
 public:
  explicit NumberedSource(int first) : next_(first) {}
  std::map<int, Sample> replaced;

  bool connected() override { return up_; }
  bool connect() override { return up_ = true; }
  void disconnect(std::string_view) override { up_ = false; }
  std::optional<Sample> read() override {
    if (!up_) return std::nullopt;
    const int n = next_++;
    const auto found = replaced.find(n);
    return found != replaced.end() ? found->second : numbered(n);
  }
  corvane_skyloom::sim::VerticalSpeedReading read_vertical_speed() override { return {}; }

 private:
  int next_;
  bool up_ = false;
};

std::vector<std::string> stamps(const std::vector<Sample>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples)
    out.push_back(s.recorded_at);
  return out;
}

// One run of the program: an engine over a journal in `folder`, ticking on its own clock.
struct ProgramRun {
  ProgramRun(const fs::path& folder, std::shared_ptr<SwitchedService> service, int first_sample,
             std::optional<std::string>* token)
      : api(std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9", std::move(service))),
        source(std::make_shared<NumberedSource>(first_sample)),
        journal(std::make_shared<TelemetryJournal>(folder / TelemetryJournal::FILE_NAME)),
        engine(
            api, source, [token] { return *token; }, {},
            [this](double s) {
              now += s;  // the worker's pause between ticks, shortened
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            [this] { return now; }) {
    engine.use_journal(journal);
  }

  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      engine.tick();
      now += 1.0;
    }
  }

  std::shared_ptr<SkyloomApi> api;
  std::shared_ptr<NumberedSource> source;
  std::shared_ptr<TelemetryJournal> journal;
  double now = 5000.0;
  SkyloomEngine engine;
};

// One line of the outage table: samples recorded, stored, stored more than once, never stored.
void print_row(const char* name, const std::vector<std::string>& recorded,
               const std::vector<std::string>& stored) {
  const std::set<std::string> distinct(stored.begin(), stored.end());
  std::size_t lost = 0;
  for (const auto& stamp : recorded)
    lost += distinct.contains(stamp) ? 0 : 1;
  std::printf("outage row: %-22s recorded %zu stored %zu repeated %zu lost %zu\n", name,
              recorded.size(), distinct.size(), stored.size() - distinct.size(), lost);
}

class EngineJournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<SwitchedService> service_ = std::make_shared<SwitchedService>();
  std::optional<std::string> token_ = "crvn_dev_journaltest0001";
  skyloom_test::TempDir folder_;
  skyloom_test::LogCapture log_;
};

TEST_F(EngineJournalTest, TwentyMinuteOutagesLoseNothingAndKeepTheOrder) {
  // 30 s streaming, 20 minutes (1,200 samples) without the service, then until all is sent.
  for (const auto mode : {SwitchedService::Mode::down, SwitchedService::Mode::rate_limited}) {
    SCOPED_TRACE(mode == SwitchedService::Mode::down ? "network down" : "rate limited");
    service_ = std::make_shared<SwitchedService>();
    skyloom_test::TempDir folder;
    const std::vector<Sample> recorded = flight_of(30 + 1200 + 60);
    ProgramRun run(folder.path(), service_, 0, &token_);
    run.ticks(30);
    service_->set_mode(mode);
    run.ticks(1200);
    EXPECT_EQ(run.engine.pending_count(), 1200u);
    service_->set_mode(SwitchedService::Mode::up);
    run.now += 3600.0;  // past any back-off
    run.ticks(60);

    EXPECT_EQ(run.engine.pending_count(), 0u);
    EXPECT_THAT(service_->stored(), ElementsAreArray(stamps(recorded)))
        << "every sample, once, in the order of recording";
    print_row(mode == SwitchedService::Mode::down ? "20 min network down" : "20 min rate limited",
              stamps(recorded), service_->stored());
    run.engine.stop();
    EXPECT_EQ(fs::file_size(run.journal->path()), TelemetryJournal::HEADER_BYTES);
  }
}

TEST_F(EngineJournalTest, WithoutAJournalAnOutageKeepsTheNewest600) {
  // The same outage in memory only, as when no journal can be written.
  const std::vector<Sample> recorded = flight_of(30 + 1200 + 60);
  auto api = std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9", service_);
  auto source = std::make_shared<NumberedSource>(0);
  double now = 5000.0;
  SkyloomEngine engine(
      api, source, [this] { return token_; }, {}, [&](double s) { now += s; }, [&] { return now; });
  const auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i, now += 1.0)
      engine.tick();
  };
  ticks(30);
  service_->set_mode(SwitchedService::Mode::down);
  ticks(1200);
  service_->set_mode(SwitchedService::Mode::up);
  ticks(60);
  EXPECT_EQ(service_->stored().size(), recorded.size() - 600);
}

TEST_F(EngineJournalTest, SamplesOfAKilledRunGoOutForTheirFlightOnly) {
  struct Row {
    const char* name;
    std::optional<std::string> named_after_restart;
    bool delivered;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"same flight", FLIGHT, true,
       "INFO Sending 100 telemetry samples kept from the last run for flight " +
           std::string(FLIGHT)},
      {"another flight", OTHER_FLIGHT, false,
       "INFO Dropped 100 telemetry samples kept from the last run: recorded for another flight"},
      {"no flight", std::nullopt, false,
       "INFO Dropped 100 telemetry samples kept from the last run: Corvane reports no active "
       "flight"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service_ = std::make_shared<SwitchedService>();
    skyloom_test::TempDir folder;
    {
      ProgramRun first(folder.path(), service_, 0, &token_);
      first.ticks(10);
      service_->set_mode(SwitchedService::Mode::down);
      first.ticks(100);
      // Killed: no stop, so only what the periodic flushes wrote is on the disk.
      first.journal->flush();
    }
    service_->set_mode(SwitchedService::Mode::up);
    service_->set_flight(row.named_after_restart);
    log_.clear();
    const std::vector<Sample> after = flight_of(5, 200);
    ProgramRun second(folder.path(), service_, 200, &token_);
    second.ticks(5);

    std::vector<std::string> expected = stamps(flight_of(10));
    if (row.delivered) {
      for (const auto& s : flight_of(100, 10))
        expected.push_back(s.recorded_at);
    }
    if (row.named_after_restart) {
      for (const auto& s : after)
        expected.push_back(s.recorded_at);
    }
    EXPECT_THAT(service_->stored(), ElementsAreArray(expected));
    EXPECT_THAT(log_.lines(), Contains(row.logged));
    if (row.delivered) print_row("killed, restarted", expected, service_->stored());
    EXPECT_EQ(second.engine.pending_count(), 0u);
  }
}

void wait_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(done());
}

// What a new run would find in the journal's file now, once the service named the flight.
std::vector<std::string> on_disk(const fs::path& journal_file) {
  TelemetryJournal reader(journal_file);
  reader.confirm_flight(FLIGHT);
  std::vector<std::string> out;
  for (const auto& entry : reader.oldest(0, 1000))
    out.push_back(entry.sample.recorded_at);
  return out;
}

// Started while the service is down, a run records for the flight its journal's last run was
// recording for; those samples go out when the service names that flight and are dropped when it
// names another.
TEST_F(EngineJournalTest, StartedDuringAnOutageRecordsForTheLastRunsFlight) {
  const struct {
    const char* name;
    std::string named_when_back;
  } rows[] = {{"the same flight", FLIGHT}, {"another flight", OTHER_FLIGHT}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service_ = std::make_shared<SwitchedService>();
    skyloom_test::TempDir folder;
    {
      ProgramRun first(folder.path(), service_, 0, &token_);
      first.ticks(10);
      service_->set_mode(SwitchedService::Mode::down);
      first.ticks(100);
      first.engine.stop();
    }
    service_->set_flight(row.named_when_back);
    log_.clear();
    ProgramRun second(folder.path(), service_, 200, &token_);
    second.ticks(20);  // the service is still down: recorded, unconfirmed, nothing sent
    EXPECT_EQ(service_->stored().size(), 10u);
    EXPECT_FALSE(second.engine.snapshot().flight);
    second.journal->flush();
    EXPECT_EQ(on_disk(second.journal->path()).size(), 120u) << "on the disk with the last run's";
    service_->set_mode(SwitchedService::Mode::up);
    second.ticks(30);

    const std::vector<std::string> stored = service_->stored();
    std::vector<std::string> expected = stamps(flight_of(10));
    if (row.named_when_back == FLIGHT) {
      for (const auto& s : flight_of(100, 10))
        expected.push_back(s.recorded_at);
      for (const auto& s : flight_of(50, 200))
        expected.push_back(s.recorded_at);
      EXPECT_THAT(stored, ElementsAreArray(expected));
    } else {
      // Only what was recorded once the service named the other flight.
      ASSERT_GT(stored.size(), 10u);
      const std::vector<std::string> second_run(stored.begin() + 10, stored.end());
      EXPECT_THAT(std::vector<std::string>(stored.begin(), stored.begin() + 10),
                  ElementsAreArray(expected));
      EXPECT_THAT(second_run,
                  ElementsAreArray(stamps(flight_of(static_cast<int>(second_run.size()),
                                                    250 - static_cast<int>(second_run.size())))));
      EXPECT_LT(second_run.size(), 30u);
      bool dropped = false;
      for (const auto& line : log_.lines())
        dropped =
            dropped || (line.starts_with("INFO Dropped 1") &&
                        line.ends_with("kept from the last run: recorded for another flight"));
      EXPECT_TRUE(dropped) << testing::PrintToString(log_.lines());
    }
    EXPECT_EQ(second.engine.pending_count(), 0u);
  }
}

TEST_F(EngineJournalTest, WhatIsAtRiskIsOnTheDiskBeforeItsUpload) {
  Sample touchdown = numbered(8);
  touchdown.on_ground = true;
  touchdown.vs_airborne = std::vector<int>{-180, -160, -150};
  ProgramRun run(folder_.path(), service_, 0, &token_);
  run.source->replaced[8] = touchdown;
  const fs::path file = run.journal->path();
  std::vector<std::vector<std::string>> seen_at_upload;
  service_->on_upload = [&] { seen_at_upload.push_back(on_disk(file)); };

  run.ticks(1);  // streaming: sent at once, nothing at risk
  EXPECT_THAT(seen_at_upload.back(), IsEmpty());
  service_->set_mode(SwitchedService::Mode::down);
  run.ticks(1);  // the first failure puts the sample on the disk after the try
  EXPECT_THAT(seen_at_upload.back(), IsEmpty());
  EXPECT_THAT(on_disk(file), ElementsAreArray(stamps(flight_of(1, 1))));
  run.ticks(2);  // from then on each sample is on the disk before its upload is tried
  EXPECT_THAT(seen_at_upload.back(), ElementsAreArray(stamps(flight_of(3, 1))));
  service_->set_mode(SwitchedService::Mode::up);
  run.ticks(2);  // the service is back: the first upload is still tried from the disk
  EXPECT_THAT(seen_at_upload[4], ElementsAreArray(stamps(flight_of(4, 1))));
  EXPECT_EQ(run.engine.pending_count(), 0u);

  run.now += 10.0;  // the sent marks reach the disk with the next flush
  run.ticks(2);
  EXPECT_THAT(seen_at_upload.back(), IsEmpty()) << "a streamed sample waits for the interval";
  run.ticks(1);
  EXPECT_THAT(seen_at_upload.back(), ElementsAreArray(stamps({touchdown})))
      << "the touchdown trace is on the disk before the service can complete the flight";

  // The program exits while an upload is under way: stop puts the sample on the disk.
  service_->on_upload = [&] {
    run.engine.stop();
    seen_at_upload.push_back(on_disk(file));
  };
  run.ticks(1);
  EXPECT_THAT(seen_at_upload.back(), ElementsAreArray(stamps({numbered(9)})));
}

TEST_F(EngineJournalTest, StopFromAnotherThreadPutsTheWorkersQueueOnTheDisk) {
  // Stopping does not wait for the worker, which may still finish a tick and pause once after
  // this test ends: everything the engine calls is shared with it or copied into it.
  const auto journal =
      std::make_shared<TelemetryJournal>(folder_.path() / TelemetryJournal::FILE_NAME);
  const auto now = std::make_shared<std::atomic<double>>(5000.0);
  SkyloomEngine engine(
      std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9", service_),
      std::make_shared<NumberedSource>(0), [token = token_] { return token; }, {},
      [now](double s) {
        now->store(now->load() + s);  // the worker's pause between ticks, shortened
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      [now] { return now->load(); });
  engine.use_journal(journal);
  engine.start();
  wait_until([&] { return !service_->stored().empty(); });
  service_->set_mode(SwitchedService::Mode::down);
  wait_until([&] { return engine.pending_count() >= 30; });
  const std::size_t queued = engine.pending_count();
  engine.stop();
  EXPECT_GE(on_disk(journal->path()).size(), queued);
}

TEST_F(EngineJournalTest, ATokenChangeDropsTheJournal) {
  ProgramRun run(folder_.path(), service_, 0, &token_);
  run.ticks(2);
  service_->set_mode(SwitchedService::Mode::down);
  run.ticks(8);
  run.journal->flush();
  ASSERT_GT(fs::file_size(run.journal->path()), TelemetryJournal::HEADER_BYTES);
  ASSERT_THAT(on_disk(run.journal->path()), ElementsAreArray(stamps(flight_of(8, 2))));
  token_ = "crvn_dev_anotheraccount02";
  service_->set_mode(SwitchedService::Mode::up);
  run.ticks(1);
  EXPECT_THAT(on_disk(run.journal->path()), IsEmpty());
  EXPECT_EQ(run.engine.pending_count(), 0u);
  EXPECT_THAT(service_->stored(),
              ElementsAreArray(stamps({numbered(0), numbered(1), numbered(10)})))
      << "nothing recorded under the first token goes out under the second";
}

TEST_F(EngineJournalTest, AJournalThatCannotBeWrittenIsShownAndSurvived) {
  const fs::path folder = folder_.path() / "data";
  ProgramRun run(folder, service_, 0, &token_);  // the folder does not exist yet
  run.ticks(2);
  const auto snap = run.engine.snapshot();
  ASSERT_TRUE(snap.journal_problem.has_value());
  EXPECT_EQ(snap.state, State::STREAMING);
  const auto report = corvane_skyloom::diagnostics::collect_report(
      snap, token_, std::nullopt, "TEST-PC", std::nullopt,
      {[] { return std::string("http://127.0.0.1:9"); }, [] { return std::string("none"); },
       [] { return std::string("off"); }, [this] { return folder_.path(); },
       [] { return corvane_skyloom::diagnostics::HostFacts{}; }});
  EXPECT_THAT(report,
              Contains(::testing::Pair("Telemetry journal", HasSubstr("cannot be written"))));

  service_->set_mode(SwitchedService::Mode::down);
  run.ticks(10);
  fs::create_directories(folder);
  run.ticks(10);
  EXPECT_FALSE(run.engine.snapshot().journal_problem.has_value());
  service_->set_mode(SwitchedService::Mode::up);
  run.ticks(5);
  EXPECT_EQ(service_->stored().size(), 2u + 20u + 5u) << "memory held them meanwhile";
  int warnings = 0;
  for (const auto& line : log_.lines())
    warnings += line.starts_with("WARNING Telemetry journal cannot be written") ? 1 : 0;
  EXPECT_EQ(warnings, 1);
  EXPECT_THAT(log_.lines(), Contains("INFO Telemetry journal can be written again"));
}

// A journal that cannot be read at the start is kept aside, and the report says so from the first
// tick on, while the run records into a new one.
TEST_F(EngineJournalTest, AJournalThatCannotBeReadIsKeptAsideAndShown) {
  {
    TelemetryJournal earlier(folder_.path() / TelemetryJournal::FILE_NAME);
    earlier.append(FLIGHT, numbered(0));
    ASSERT_TRUE(earlier.flush());
  }
  const fs::path file = folder_.path() / TelemetryJournal::FILE_NAME;
  const std::string original = skyloom_test::read_file(file);
  bool refused = false;
  auto journal = std::make_shared<TelemetryJournal>(
      file, TelemetryJournal::MAX_BYTES, [&](const fs::path& path, std::uint64_t) {
        if (!std::exchange(refused, true)) throw std::runtime_error("sharing violation");
        return skyloom_test::read_file(path);
      });
  double now = 5000.0;
  SkyloomEngine engine(
      std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9", service_),
      std::make_shared<NumberedSource>(10), [this] { return token_; }, {},
      [&](double s) { now += s; }, [&] { return now; });
  engine.use_journal(journal);
  engine.tick();
  const auto problem = engine.snapshot().journal_problem;
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(*problem,
            "the file found at the start cannot be read (sharing violation); kept aside as "
            "telemetry.journal.unreadable");
  for (int i = 0; i < 3; ++i, now += 1.0)
    engine.tick();
  engine.stop();
  EXPECT_EQ(skyloom_test::read_file(fs::path(file) += ".unreadable"), original);
  EXPECT_EQ(engine.snapshot().journal_problem, problem) << "for the whole run";
  EXPECT_EQ(service_->stored().size(), 4u) << "the run goes on streaming";
}

}  // namespace
