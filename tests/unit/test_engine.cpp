// The engine's tick, schedules, queue and capture, driven with a scripted source, a scripted
// service behind the real client, and a controlled clock and sleep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/sim_source.h"
#include "support/log_capture.h"

// How many log lines hold `text`.
std::size_t lines_with(const std::vector<std::string>& lines, const std::string& text);

namespace {

using corvane_skyloom::ActiveFlight;
using corvane_skyloom::SkyloomApi;
using corvane_skyloom::SkyloomEngine;
using corvane_skyloom::Snapshot;
using corvane_skyloom::State;
using corvane_skyloom::landing::Frame;
using corvane_skyloom::platform::HttpFailure;
using corvane_skyloom::platform::HttpRequest;
using corvane_skyloom::platform::HttpResponse;
using corvane_skyloom::platform::HttpResult;
using corvane_skyloom::sim::Sample;
using nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kHeartbeat = "/api/public/skyloom/heartbeat";
const std::string kPoll = "/api/public/skyloom/active-flight";
const std::string kTelemetry = "/api/public/skyloom/telemetry";
const std::string kToken = "crvn_dev_enginetest0001";

HttpResult answer(int status, ordered_json body) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = body.dump();
  return response;
}

HttpResult network_down() {
  return HttpFailure{"cannot_connect", "connection refused", false};
}

ordered_json flight_json(const std::string& id) {
  return {{"id", id}, {"dep_icao", "EGLL"}, {"arr_icao", "LFPG"}};
}

// The service: scripted answers per endpoint (a default when the script runs dry), and every
// request it received.
class FakeService final : public corvane_skyloom::platform::HttpTransport {
 public:
  struct Received {
    std::string path;
    ordered_json body;
    std::string authorization;
  };

  HttpResult exchange(const HttpRequest& request) override {
    std::lock_guard guard(lock_);
    const std::string path = request.url.substr(request.url.find("/api/"));
    std::string authorization;
    for (const auto& [name, value] : request.headers) {
      if (name == "Authorization") authorization = value;
    }
    received_.push_back(
        {path, request.body ? ordered_json::parse(*request.body) : ordered_json(), authorization});
    auto& script = scripts_[path];
    if (!script.empty()) {
      HttpResult next = script.front();
      script.pop_front();
      return next;
    }
    if (path == kTelemetry) return answer(200, {{"status", "accepted"}});
    return answer(200, {{"active_flight", active_flight_}});
  }

  void drop_connections() override { ++drops; }
  std::atomic<int> drops{0};

  void script(const std::string& path, HttpResult result) {
    std::lock_guard guard(lock_);
    scripts_[path].push_back(std::move(result));
  }
  // What heartbeats and polls report when nothing else is scripted (null: no flight).
  void set_active_flight(ordered_json flight) {
    std::lock_guard guard(lock_);
    active_flight_ = std::move(flight);
  }
  std::vector<Received> received() const {
    std::lock_guard guard(lock_);
    return received_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : received())
      out.push_back(r.path);
    return out;
  }
  std::vector<Received> uploads() const {
    std::vector<Received> out;
    for (const auto& r : received()) {
      if (r.path == kTelemetry) out.push_back(r);
    }
    return out;
  }
  void forget() {
    std::lock_guard guard(lock_);
    received_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::deque<HttpResult>> scripts_;
  ordered_json active_flight_ = nullptr;
  std::vector<Received> received_;
};

// A source whose every answer is scripted, including the high-rate reads.
class ScriptedSource final : public corvane_skyloom::sim::SimSource {
 public:
  bool available = true;
  std::deque<Sample> samples;  // an empty script reads as a lost connection
  std::deque<corvane_skyloom::sim::VerticalSpeedReading> vertical;
  int connects = 0;
  int refuse_connects = 0;  // connect attempts that fail before `available` decides
  int vertical_reads = 0;
  std::vector<std::string> disconnect_reasons;
  // The simulator's reports, taken with the next reading.
  std::vector<corvane_skyloom::platform::SimEvent> reports;

  std::vector<corvane_skyloom::platform::SimEvent> take_events() override {
    return std::exchange(reports, {});
  }
  bool connected() override { return up_; }
  bool connect() override {
    ++connects;
    up_ = available && refuse_connects-- <= 0;
    if (!up_) set_last_error("Microsoft Flight Simulator is not running");
    return up_;
  }
  void disconnect(std::string_view reason) override {
    up_ = false;
    disconnect_reasons.emplace_back(reason);
  }
  std::optional<Sample> read() override {
    if (!up_ || samples.empty()) {
      up_ = false;
      return std::nullopt;
    }
    Sample next = samples.front();
    samples.pop_front();
    return next;
  }
  corvane_skyloom::sim::VerticalSpeedReading read_vertical_speed() override {
    ++vertical_reads;
    if (vertical.empty()) return {std::nullopt, std::nullopt};
    auto next = vertical.front();
    vertical.pop_front();
    return next;
  }
  // Frames: refused unless `frames_offered`; each take hands out the next batch.
  bool frames_offered = false;
  std::deque<std::vector<Frame>> frame_batches;
  bool start_frames() override { return frames_offered; }
  std::vector<Frame> take_frames() override {
    if (frame_batches.empty()) return {};
    std::vector<Frame> next = std::move(frame_batches.front());
    frame_batches.pop_front();
    return next;
  }

 private:
  bool up_ = false;
};

Sample ground_sample() {
  Sample s;
  s.altitude_ft = 80;
  s.on_ground = true;
  return s;
}

Sample airborne_sample(int altitude_ft) {
  Sample s;
  s.altitude_ft = altitude_ft;
  s.on_ground = false;
  s.phase = "descent";
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : service_(std::make_shared<FakeService>()),
        api_(std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9", service_)),
        engine_(
            api_, source_, [this] { return token_; },
            [this](const Snapshot& s) { published_.push_back(s); },
            [this](double seconds) {
              sleeps_.push_back(seconds);
              now_ += seconds;
            },
            [this] { return now_; }) {}

  // Feeds `n` ground samples and ticks once per sample, one second apart.
  void tick_with_samples(int n, Sample sample = ground_sample()) {
    for (int i = 0; i < n; ++i) {
      source_->samples.push_back(sample);
      engine_.tick();
      now_ += 1.0;
    }
  }
  // Brings the engine to a streaming state with an active flight and nothing due.
  void stream_flight(const std::string& id = "7f3a9c12-0000-4000-8000-000000000001") {
    service_->set_active_flight(flight_json(id));
    tick_with_samples(2);  // the heartbeat names the flight, then the poll; both samples uploaded
    ASSERT_EQ(engine_.snapshot().state, State::STREAMING);
    service_->forget();
    published_.clear();
    sleeps_.clear();
  }

  std::shared_ptr<FakeService> service_;
  std::shared_ptr<SkyloomApi> api_;
  std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>();
  std::optional<std::string> token_ = kToken;
  std::vector<Snapshot> published_;
  std::vector<double> sleeps_;
  double now_ = 1000.0;
  skyloom_test::LogCapture log_;
  SkyloomEngine engine_;
};

TEST(EngineVocabulary, StatesToneAndStatusWords) {
  using corvane_skyloom::Tone;
  struct Row {
    State state;
    const char* text;
    corvane_skyloom::Tone tone;
    const char* status;
  };
  const Row rows[] = {
      {State::WAITING_FOR_MSFS, "Waiting for MSFS", Tone::Amber, "connecting"},
      {State::CONNECTING, "Connecting to MSFS", Tone::Blue, "connecting"},
      {State::MSFS_CONNECTED, "MSFS Connected", Tone::Green, "connected"},
      {State::STREAMING, "Telemetry Streaming", Tone::Green, "streaming"},
      {State::CONNECTION_LOST, "Connection Lost", Tone::Red, "lost"},
      {State::AUTH_ERROR, "Authentication Error", Tone::Red, "error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(corvane_skyloom::state_text(row.state), row.text);
    EXPECT_EQ(corvane_skyloom::TONE[row.state], row.tone);
    EXPECT_EQ(corvane_skyloom::status_for(row.state), row.status);
  }
}

TEST_F(EngineTest, NewSnapshotHasItsDefaults) {
  const Snapshot s = engine_.snapshot();
  EXPECT_EQ(s, Snapshot{});
  EXPECT_EQ(s.state, State::WAITING_FOR_MSFS);
  EXPECT_TRUE(s.api_ok);
  EXPECT_FALSE(s.authenticated);
  EXPECT_EQ(s.last_sample, std::nullopt);
  EXPECT_FALSE(s.flight || s.completed_flight || s.landing_rate_fpm || s.last_telemetry_at ||
               s.last_server_response || s.last_api_error || s.sim_error);
}

TEST_F(EngineTest, WithoutATokenOnePublicationAndNothingElse) {
  for (const std::optional<std::string>& token :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    token_ = token;
    published_.clear();
    engine_.tick();
    ASSERT_EQ(published_.size(), 1u);
    EXPECT_EQ(published_[0].state, State::WAITING_FOR_MSFS);
    EXPECT_EQ(published_[0].message, "Device not paired");
    EXPECT_FALSE(published_[0].authenticated);
  }
  EXPECT_EQ(source_->connects, 0);
  EXPECT_TRUE(service_->received().empty());
}

TEST_F(EngineTest, SimulatorAbsentTriesTwicePausesAndStillSendsTheHeartbeat) {
  source_->available = false;
  engine_.tick();
  ASSERT_EQ(published_.size(), 4u);
  EXPECT_FALSE(published_[0].sim_error) << "the first tick has no failure text yet";
  EXPECT_EQ(published_[1].state, State::CONNECTING);
  EXPECT_EQ(published_[2].state, State::WAITING_FOR_MSFS);
  EXPECT_EQ(published_[2].message, "Microsoft Flight Simulator is not running.");
  EXPECT_TRUE(published_[3].authenticated);  // heartbeat answered
  EXPECT_EQ(source_->connects, 2);
  EXPECT_THAT(sleeps_, ElementsAre(5.0));

  const auto heartbeat = service_->received().at(0);
  EXPECT_EQ(heartbeat.path, kHeartbeat);
  EXPECT_EQ(heartbeat.body["sim_connected"], false);
  EXPECT_EQ(heartbeat.body["status"], "connecting");
  EXPECT_EQ(heartbeat.body["error"], "Microsoft Flight Simulator is not running");

  published_.clear();
  now_ += 1.0;
  engine_.tick();  // the poll is due now
  EXPECT_EQ(published_.at(0).sim_error, "Microsoft Flight Simulator is not running");
  EXPECT_EQ(source_->connects, 4);
}

TEST_F(EngineTest, SimulatorStartingBetweenTheTwoAttemptsIsShownNextTick) {
  source_->refuse_connects = 1;
  source_->samples.push_back(ground_sample());
  engine_.tick();
  EXPECT_TRUE(source_->connected()) << "the second attempt attached the source";
  EXPECT_TRUE(sleeps_.empty()) << "no reconnect pause after a successful second attempt";
  EXPECT_EQ(engine_.snapshot().state, State::WAITING_FOR_MSFS) << "not shown yet";
  EXPECT_EQ(engine_.snapshot().last_sample, std::nullopt) << "nothing was read";

  published_.clear();
  now_ += 1.0;
  engine_.tick();
  ASSERT_GE(published_.size(), 2u);
  EXPECT_EQ(published_[1].state, State::MSFS_CONNECTED) << "the catch-up step shows it";
  EXPECT_TRUE(published_[1].sim_connected);
  EXPECT_EQ(engine_.snapshot().last_sample.value().altitude_ft, 80);
}

TEST_F(EngineTest, HeartbeatFirstThenPollAndOnlyOneOfThemPerTick) {
  tick_with_samples(2);
  EXPECT_THAT(service_->paths(), ElementsAre(kHeartbeat, kPoll));

  service_->forget();
  now_ = 1000.0 + 30.0;  // both due now
  tick_with_samples(3);
  EXPECT_THAT(service_->paths(), ElementsAre(kHeartbeat, kPoll))
      << "the poll follows the heartbeat";
}

TEST_F(EngineTest, FailedHeartbeatWaitsAFullPeriod) {
  service_->script(kHeartbeat, network_down());
  tick_with_samples(1);
  const Snapshot s = engine_.snapshot();
  EXPECT_FALSE(s.api_ok);
  EXPECT_EQ(s.message, "Corvane unreachable \xE2\x80\x94 retrying");
  EXPECT_EQ(s.last_api_error, "heartbeat: connection refused");
  EXPECT_THAT(log_.lines(), Contains("WARNING Heartbeat deferred: connection refused"));

  service_->forget();
  tick_with_samples(29);  // until 29 s after the failure: polls only
  for (const auto& path : service_->paths())
    EXPECT_EQ(path, kPoll);
  tick_with_samples(1);
  EXPECT_EQ(service_->paths().back(), kHeartbeat);
}

TEST_F(EngineTest, AfterSleepTheConnectionsGoAndTheNextTickSendsAHeartbeat) {
  stream_flight();
  tick_with_samples(5);  // heartbeat not due for another 20-odd seconds
  service_->forget();
  engine_.resumed_from_sleep();
  EXPECT_EQ(service_->drops, 1);
  EXPECT_TRUE(service_->received().empty()) << "nothing is sent before the next tick";
  tick_with_samples(1);
  ASSERT_FALSE(service_->paths().empty());
  EXPECT_EQ(service_->paths().front(), kHeartbeat);

  service_->forget();
  tick_with_samples(29);  // the usual period follows from that heartbeat
  for (const auto& path : service_->paths())
    EXPECT_NE(path, kHeartbeat);
  tick_with_samples(1);
  EXPECT_THAT(service_->paths(), Contains(kHeartbeat));
}

TEST_F(EngineTest, PollFailureIsSilentAndKeepsTheMessage) {
  tick_with_samples(1);
  service_->script(kPoll, answer(429, {{"retry_after_ms", 1000}}));
  log_.clear();
  tick_with_samples(1);
  const Snapshot s = engine_.snapshot();
  EXPECT_FALSE(s.api_ok);
  EXPECT_EQ(s.last_api_error, "active-flight: rate_limited");
  EXPECT_EQ(s.message, "");
  for (const auto& line : log_.lines())
    EXPECT_THAT(line, ::testing::Not(HasSubstr("deferred")));
}

TEST_F(EngineTest, StreamingPublishesFourTimesAndUploadsTheSample) {
  stream_flight();
  tick_with_samples(1);
  ASSERT_EQ(published_.size(), 4u);
  EXPECT_EQ(published_[1].last_sample.value().altitude_ft, 80);
  EXPECT_EQ(published_[2].packets_sent, 3);
  EXPECT_EQ(published_[3].state, State::STREAMING);
  const Snapshot s = engine_.snapshot();
  EXPECT_EQ(s.samples_sent, 3);
  EXPECT_EQ(s.last_server_response, "200 accepted");
  ASSERT_TRUE(s.last_telemetry_at);
  // std::regex: GoogleTest's own regular expressions on Windows lack character classes.
  EXPECT_TRUE(
      std::regex_match(*s.last_telemetry_at, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")))
      << *s.last_telemetry_at;
  EXPECT_EQ(service_->uploads().at(0).body["samples"].size(), 1u);
  EXPECT_EQ(service_->uploads().at(0).body["sim_connected"], true);
}

TEST_F(EngineTest, RateLimitBacksOffWithAHalfSecondFloor) {
  struct Row {
    int retry_ms;
    double pause_s;
  };
  for (const Row row : {Row{200, 0.5}, Row{5000, 5.0}}) {
    SCOPED_TRACE(row.retry_ms);
    stream_flight("flight-" + std::to_string(row.retry_ms));
    log_.clear();
    service_->script(kTelemetry, answer(429, {{"retry_after_ms", row.retry_ms}}));
    source_->samples.push_back(ground_sample());
    engine_.tick();
    EXPECT_THAT(log_.lines(), Contains("INFO Server rate limited telemetry; backing off " +
                                       std::to_string(row.retry_ms) + "ms"));
    EXPECT_EQ(engine_.snapshot().last_server_response,
              "429 rate_limited (retry " + std::to_string(row.retry_ms) + "ms)");
    EXPECT_EQ(engine_.snapshot().state, State::STREAMING);
    EXPECT_EQ(engine_.pending_count(), 1u);

    // Still backing off just before the pause ends: the sample is queued, nothing is sent.
    now_ += row.pause_s - 0.01;
    source_->samples.push_back(ground_sample());
    engine_.tick();
    EXPECT_EQ(service_->uploads().size(), 1u);
    EXPECT_EQ(engine_.pending_count(), 2u);

    now_ += 0.02;
    source_->samples.push_back(ground_sample());
    engine_.tick();
    ASSERT_EQ(service_->uploads().size(), 2u);
    EXPECT_EQ(service_->uploads().back().body["samples"].size(), 3u);
    EXPECT_EQ(engine_.pending_count(), 0u);
    now_ += 100.0;
  }
}

// A service that asks for more than an hour (or for 9e18 ms) holds uploads back for an hour.
TEST_F(EngineTest, RateLimitBackOffEndsWithinAnHour) {
  struct Row {
    std::int64_t retry_ms;
    const char* logged;
  };
  const Row rows[] = {
      {3'600'000, "INFO Server rate limited telemetry; backing off 3600000ms"},
      {3'600'001,
       "WARNING Server rate limited telemetry asking for 3600001ms; backing off one hour instead"},
      {9'000'000'000'000'000'000,
       "WARNING Server rate limited telemetry asking for 9000000000000000000ms; backing off one "
       "hour instead"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.retry_ms);
    stream_flight("flight-" + std::to_string(row.retry_ms));
    log_.clear();
    const std::size_t uploads_before = service_->uploads().size();
    service_->script(kTelemetry, answer(429, {{"retry_after_ms", row.retry_ms}}));
    source_->samples.push_back(ground_sample());
    engine_.tick();
    EXPECT_THAT(log_.lines(), Contains(row.logged));

    now_ += 3600.0 - 0.01;
    source_->samples.push_back(ground_sample());
    engine_.tick();
    EXPECT_EQ(service_->uploads().size(), uploads_before + 1);

    now_ += 0.02;
    source_->samples.push_back(ground_sample());
    engine_.tick();
    ASSERT_EQ(service_->uploads().size(), uploads_before + 2);
    EXPECT_EQ(service_->uploads().back().body["samples"].size(), 3u);
    EXPECT_EQ(engine_.pending_count(), 0u);
    now_ += 100.0;
  }
}

TEST_F(EngineTest, NetworkFailureKeepsTheNewest600) {
  stream_flight();
  service_->script(kTelemetry, answer(429, {{"retry_after_ms", 10'000'000}}));
  tick_with_samples(1);
  tick_with_samples(698);  // queued behind the back-off, which keeps the newest 600 as well
  ASSERT_EQ(engine_.pending_count(), 600u);
  now_ += 20'000;
  service_->script(kTelemetry, network_down());
  Sample marker = ground_sample();
  marker.altitude_ft = 4242;
  tick_with_samples(1, marker);
  EXPECT_EQ(engine_.pending_count(), 600u);
  const Snapshot s = engine_.snapshot();
  EXPECT_FALSE(s.api_ok);
  EXPECT_EQ(s.message, "Corvane unreachable \xE2\x80\x94 telemetry queued");
  EXPECT_EQ(s.last_api_error, "telemetry: connection refused");

  tick_with_samples(1);  // the next upload sends the oldest 60 of the newest 600
  const auto upload = service_->uploads().back().body["samples"];
  EXPECT_EQ(upload.size(), 60u);
  EXPECT_EQ(engine_.pending_count(), 541u);
}

TEST_F(EngineTest, AnswerWithoutStatusCountsAndShowsTheError) {
  stream_flight();
  service_->script(kTelemetry, answer(400, {{"error", "bad sample"}}));
  tick_with_samples(1);
  const Snapshot s = engine_.snapshot();
  EXPECT_EQ(s.last_server_response, "400 unknown (bad sample)");
  EXPECT_EQ(s.message, "bad sample");
  EXPECT_EQ(s.packets_sent, 3);
  EXPECT_EQ(engine_.pending_count(), 0u);
  EXPECT_EQ(s.state, State::STREAMING);
}

TEST_F(EngineTest, OddStatusValuesBecomeText) {
  struct Row {
    ordered_json body;
    const char* response;
    const char* message;
  };
  const Row rows[] = {
      {{{"status", "queued"}}, "200 queued", "queued"},
      {{{"status", 7}}, "200 7", "7"},
      {{{"status", {{"a", 1}}}, {"error", {"x", "y"}}},
       "200 {\"a\":1} ([\"x\",\"y\"])",
       "[\"x\",\"y\"]"},
      {{{"status", ""}, {"error", false}}, "200 unknown", ""},
  };
  stream_flight();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.response);
    service_->script(kTelemetry, answer(200, row.body));
    tick_with_samples(1);
    EXPECT_EQ(engine_.snapshot().last_server_response, row.response);
    EXPECT_EQ(engine_.snapshot().message, row.message);
  }
}

TEST_F(EngineTest, CompletionWithAndWithoutARate) {
  struct Row {
    const char* name;
    ordered_json extra;
    std::optional<double> rate;
    const char* logged;  // empty: the landing could not be verified
  };
  const Row rows[] = {
      {"integer rate", {{"landing_rate_fpm", -142}}, -142.0, "-142"},
      {"fractional rate", {{"landing_rate_fpm", -151.5}}, -151.5, "-151.5"},
      {"no rate", ordered_json::object(), std::nullopt, ""},
      {"null rate", {{"landing_rate_fpm", nullptr}}, std::nullopt, ""},
      {"text rate", {{"landing_rate_fpm", "soft"}}, std::nullopt, ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "c0ffee0" + std::to_string(n++) + "-aaaa";
    stream_flight(id);
    log_.clear();
    ordered_json body = {{"status", "accepted"}, {"flight_completed", true}};
    body.update(row.extra);
    service_->script(kTelemetry, answer(200, body));
    source_->samples.push_back(ground_sample());
    engine_.tick();
    const Snapshot s = engine_.snapshot();
    const std::string short_id = ActiveFlight{.id = id}.short_id();
    EXPECT_EQ(s.completed_flight, short_id);
    EXPECT_EQ(s.landing_rate_fpm, row.rate);
    EXPECT_FALSE(s.flight);
    EXPECT_EQ(s.state, State::MSFS_CONNECTED);
    EXPECT_EQ(engine_.pending_count(), 0u);
    const std::string logged = row.logged;
    if (logged.empty()) {
      // Complete, but never reported as a verified landing.
      EXPECT_EQ(s.message, "Flight complete \xE2\x80\x94 landing could not be verified");
      EXPECT_THAT(log_.lines(), Contains("INFO Flight " + short_id +
                                         " completed \xE2\x80\x94 landing could not be verified: "
                                         "the service sent no landing rate"));
      EXPECT_THAT(log_.lines(), ::testing::Not(Contains(HasSubstr("landing verified"))));
    } else {
      EXPECT_EQ(s.message, "Flight complete \xE2\x80\x94 landing verified");
      EXPECT_THAT(log_.lines(),
                  Contains("INFO Flight " + short_id +
                           " completed \xE2\x80\x94 landing verified at " + logged + " fpm"));
    }

    // The poll runs at the next tick; the service still names the completed flight: ignored.
    service_->forget();
    now_ += 1.0;
    tick_with_samples(1);
    EXPECT_EQ(service_->paths(), std::vector<std::string>{kPoll});
    EXPECT_FALSE(engine_.snapshot().flight);
    EXPECT_EQ(engine_.snapshot().completed_flight, short_id);
    service_->set_active_flight(nullptr);
    now_ += 60.0;
  }
  // A different flight is taken up and clears the completion.
  service_->set_active_flight(flight_json("new-flight"));
  tick_with_samples(2);
  EXPECT_TRUE(engine_.snapshot().flight);
  EXPECT_FALSE(engine_.snapshot().completed_flight);
  EXPECT_FALSE(engine_.snapshot().landing_rate_fpm);
}

// The completed flight's snapshot carries the trace of the sample that completed it: the first
// one on the ground in the completing batch, not an airborne one nor a later one.
TEST_F(EngineTest, CompletionCarriesTheTouchdownTrace) {
  stream_flight();
  // Three samples wait behind a back-off: airborne with a trace, the touchdown, the roll-out.
  service_->script(kTelemetry, answer(429, {{"retry_after_ms", 5000}}));
  source_->vertical = {{-240, false}, {-210, false}, {-200, true}};
  tick_with_samples(1, airborne_sample(40));
  tick_with_samples(2);
  ASSERT_EQ(engine_.pending_count(), 3u);
  now_ += 10.0;
  service_->script(kTelemetry, answer(200, {{"status", "accepted"},
                                            {"flight_completed", true},
                                            {"landing_rate_fpm", -205}}));
  tick_with_samples(1);
  const auto sent = service_->uploads().back().body["samples"];
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["vs_airborne"], (ordered_json{-240, -210}));
  EXPECT_EQ(engine_.snapshot().completed_flight.has_value(), true);
  EXPECT_EQ(engine_.snapshot().touchdown_trace, (std::vector<int>{-240, -210}));

  // A new flight clears it with the completion.
  service_->set_active_flight(flight_json("next-flight"));
  now_ += 60.0;
  tick_with_samples(2);
  EXPECT_FALSE(engine_.snapshot().completed_flight);
  EXPECT_FALSE(engine_.snapshot().touchdown_trace);

  // A completion whose touchdown carried no trace has none.
  stream_flight("third-flight");
  service_->script(kTelemetry, answer(200, {{"status", "accepted"}, {"flight_completed", true}}));
  tick_with_samples(1);
  EXPECT_TRUE(engine_.snapshot().completed_flight);
  EXPECT_FALSE(engine_.snapshot().touchdown_trace);
}

// A landing at 20 frames a second: from 20 ft, contact at 1.0 s at -120 fpm, 1.4 G, on the ground
// to `until_s`; the frames from `from_s` on.
std::vector<Frame> landing_frames(double from_s, double until_s) {
  std::vector<Frame> frames;
  for (int i = 0; i * 0.05 <= until_s + 1e-9; ++i) {
    Frame f;
    f.t_s = 100.0 + i * 0.05;
    f.on_ground = i >= 20;
    f.vs_fpm = f.on_ground ? 0.0 : -120.0;
    f.agl_ft = f.on_ground ? 0.0 : 2.0 * (20 - i) / 20.0 * 10.0;
    f.g_force = i == 21 ? 1.4 : 1.0;
    f.ias_kt = f.gs_kt = 60.0;
    f.velocity_body_z_fps = 100.0;
    if (i * 0.05 >= from_s - 1e-9) frames.push_back(f);
  }
  return frames;
}

// The landing's report goes into the snapshot and to the listener with the rate the service
// verified, whether its verdict came while the frames still came in or after they ended, and a
// verdict that came later reaches the snapshot together with the completion.
TEST_F(EngineTest, TheLandingIsToldWithTheVerifiedRateWhicheverCameFirst) {
  const struct {
    const char* name;
    bool verdict_after_the_frames;
    std::size_t told;  // how often the listener hears of the landing
  } cases[] = {
      {"verdict while the frames come in", false, 1},
      {"verdict after the frames ended", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedSource>();
    auto service = std::make_shared<FakeService>();
    auto api = std::make_shared<SkyloomApi>("TEST-PC", "http://127.0.0.1:9", service);
    double now = 1000.0;
    std::vector<Snapshot> published;
    SkyloomEngine engine(
        api, source, [] { return std::optional<std::string>(kToken); },
        [&](const Snapshot& s) { published.push_back(s); }, [&](double s) { now += s; },
        [&] { return now; });
    std::vector<std::pair<corvane_skyloom::logbook::Entry, std::size_t>> told;
    engine.on_landing([&](const corvane_skyloom::logbook::Entry& e, std::span<const Frame> f) {
      told.emplace_back(e, f.size());
    });
    const auto tick = [&](Sample sample) {
      source->samples.push_back(sample);
      engine.tick();
      now += 1.0;
    };
    Sample ground = ground_sample();
    ground.aircraft_title = "Cessna 172";
    service->set_active_flight(flight_json("7f3a9c12-0000-4000-8000-000000000001"));
    tick(ground);
    tick(ground);
    source->frames_offered = true;
    Sample low = airborne_sample(120);
    low.height_above_ground_ft = 20;
    low.aircraft_title = "Cessna 172";
    tick(low);  // the frames begin
    ASSERT_TRUE(engine.snapshot().landing_frames);

    // The contact and a second on the ground; then the rest, three seconds after the contact.
    source->frame_batches = {landing_frames(0.0, 2.0), landing_frames(2.05, 4.5)};
    if (c.verdict_after_the_frames) {
      service->script(kTelemetry, answer(429, {{"retry_after_ms", 5000}}));
    } else {
      service->script(kTelemetry, answer(200, {{"status", "accepted"},
                                               {"flight_completed", true},
                                               {"landing_rate_fpm", -118}}));
    }
    tick(ground);
    tick(ground);  // the frames end
    EXPECT_FALSE(engine.snapshot().landing_frames);
    if (c.verdict_after_the_frames) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_FALSE(told[0].first.report.verified_rate_fpm);
      now += 10.0;
      service->script(kTelemetry, answer(200, {{"status", "accepted"},
                                               {"flight_completed", true},
                                               {"landing_rate_fpm", -118}}));
      tick(ground);
    }

    ASSERT_EQ(told.size(), c.told);
    const corvane_skyloom::logbook::Entry& last = told.back().first;
    EXPECT_EQ(last.report.verified_rate_fpm, -118);
    EXPECT_EQ(last.report.outcome, corvane_skyloom::landing::Outcome::landed);
    EXPECT_EQ(last.report.peak_g, 1.4);
    EXPECT_EQ(last.aircraft, "Cessna 172");
    EXPECT_EQ(last.arrival, "LFPG");
    EXPECT_GT(told.front().second, 80u) << "the first telling carries the frames";
    if (c.told == 2) EXPECT_EQ(told.back().second, 0u) << "the second only the verdict";
    const Snapshot shown = engine.snapshot();
    // The card's chart knows how long its trace spans: twenty frames, 0.05 s apart.
    ASSERT_TRUE(shown.touchdown_trace_span_s);
    EXPECT_NEAR(*shown.touchdown_trace_span_s, 0.95, 1e-6);
    ASSERT_TRUE(corvane_skyloom::completed_landing(shown));
    EXPECT_EQ(*corvane_skyloom::completed_landing(shown), last);
    // No publication shows the completion with the landing still unverified.
    for (const Snapshot& s : published) {
      if (const auto* landing = corvane_skyloom::completed_landing(s)) {
        EXPECT_EQ(landing->report.verified_rate_fpm, -118);
      }
    }
  }
}

// After "no_active_flight" the rest of the queue waits for its own flight: it goes out when the
// service names that flight again, and is dropped when it names another, so the old flight's
// samples never open the next flight.
TEST_F(EngineTest, NoActiveFlightKeepsTheRestForItsOwnFlightOnly) {
  const std::string first_flight = "7f3a9c12-0000-4000-8000-00000000a001";
  const struct {
    const char* name;
    std::string named_next;
    std::size_t first_upload;
    bool dropped_line;
  } rows[] = {{"the same flight again", first_flight, 42, false},
              {"another flight", "7f3a9c12-0000-4000-8000-00000000b002", 1, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service_->set_active_flight(nullptr);
    now_ += 100;
    tick_with_samples(1);  // heartbeat or poll: no flight, nothing queued
    stream_flight(first_flight);
    service_->script(kTelemetry, answer(429, {{"retry_after_ms", 1'000'000}}));
    tick_with_samples(100);
    ASSERT_EQ(engine_.pending_count(), 100u);
    now_ += 2000;
    service_->script(kTelemetry, answer(200, {{"status", "no_active_flight"}}));
    tick_with_samples(1);
    EXPECT_EQ(engine_.pending_count(), 41u);
    EXPECT_EQ(engine_.snapshot().state, State::MSFS_CONNECTED);
    EXPECT_EQ(engine_.snapshot().message, "No active Corvane flight");
    EXPECT_FALSE(engine_.snapshot().flight);
    service_->set_active_flight(nullptr);

    service_->forget();
    tick_with_samples(5);  // no flight: nothing queued, nothing sent, the rest waits
    EXPECT_TRUE(service_->uploads().empty());
    EXPECT_EQ(engine_.pending_count(), 41u);

    log_.clear();
    service_->set_active_flight(flight_json(row.named_next));
    now_ += 15;
    tick_with_samples(1);  // the poll names the flight, the sample joins the queue
    ASSERT_EQ(service_->uploads().size(), 1u);
    EXPECT_EQ(service_->uploads()[0].body["samples"].size(), row.first_upload);
    const std::string dropped = "INFO Dropped 41 queued telemetry samples of flight " +
                                first_flight + ": Corvane now names another flight";
    EXPECT_EQ(lines_with(log_.lines(), "Dropped"), row.dropped_line ? 1u : 0u);
    if (row.dropped_line) EXPECT_THAT(log_.lines(), Contains(dropped));
    EXPECT_EQ(engine_.pending_count(), 0u);
  }
}

// A landing queued behind an outage belongs to its flight: when the service comes back naming
// another flight, the touchdown is dropped, not sent as the new flight's first batch (where it
// would complete that flight with the old landing).
TEST_F(EngineTest, TheTouchdownOfOneFlightNeverReachesTheNext) {
  stream_flight("7f3a9c12-0000-4000-8000-0000000000aa");
  for (int i = 0; i < 3; ++i)
    service_->script(kTelemetry, network_down());
  source_->vertical = {{-240, false}, {-200, true}};
  tick_with_samples(1, airborne_sample(40));
  tick_with_samples(2);  // the touchdown, with the trace, and the roll-out
  ASSERT_EQ(engine_.pending_count(), 3u);

  service_->set_active_flight(flight_json("7f3a9c12-0000-4000-8000-0000000000bb"));
  now_ += 30;  // the heartbeat names the other flight
  service_->forget();
  tick_with_samples(1);
  const auto uploads = service_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].body["samples"].size(), 1u) << uploads[0].body.dump();
  EXPECT_FALSE(uploads[0].body["samples"][0].contains("vs_airborne"));
  EXPECT_THAT(log_.lines(), Contains("INFO Dropped 3 queued telemetry samples of flight "
                                     "7f3a9c12-0000-4000-8000-0000000000aa: Corvane now names "
                                     "another flight"));
  EXPECT_EQ(engine_.pending_count(), 0u);
}

TEST_F(EngineTest, FlightMismatchPollsAtTheNextTick) {
  stream_flight();
  service_->script(kTelemetry, answer(200, {{"status", "flight_mismatch"}}));
  tick_with_samples(1);
  EXPECT_THAT(log_.lines(), Contains("INFO Server active flight changed; refreshing"));
  EXPECT_EQ(engine_.snapshot().state, State::STREAMING);
  EXPECT_EQ(engine_.snapshot().last_server_response, "200 flight_mismatch");
  EXPECT_EQ(engine_.pending_count(), 0u) << "the batch is not sent again";
  service_->forget();
  tick_with_samples(1);
  EXPECT_EQ(service_->paths().front(), kPoll);
}

TEST_F(EngineTest, RevocationAtEachCall) {
  for (const std::string& path : {kHeartbeat, kPoll, kTelemetry}) {
    SCOPED_TRACE(path);
    stream_flight("rev-" + path);
    service_->script(kTelemetry, answer(429, {{"retry_after_ms", 500}}));
    tick_with_samples(1);  // one queued
    now_ += 1;
    if (path == kHeartbeat) now_ += 30;  // heartbeat due
    if (path == kPoll) now_ += 15;       // poll due, heartbeat not
    service_->script(path, answer(401, {{"error", "Device revoked"}}));
    log_.clear();
    tick_with_samples(1);
    const Snapshot s = engine_.snapshot();
    EXPECT_EQ(s.state, State::AUTH_ERROR);
    EXPECT_FALSE(s.authenticated);
    EXPECT_FALSE(s.flight);
    EXPECT_EQ(s.message, "This device is no longer authorised. Re-pair it from Corvane.");
    EXPECT_EQ(engine_.pending_count(), 0u);
    EXPECT_THAT(log_.lines(), Contains("ERROR Authentication failed: Device revoked"));
    now_ += 100;
  }
  // Attached and without a flight, an answered heartbeat does not leave the error state.
  service_->set_active_flight(nullptr);
  tick_with_samples(1);
  EXPECT_TRUE(engine_.snapshot().authenticated);
  EXPECT_EQ(engine_.snapshot().state, State::AUTH_ERROR);
}

TEST_F(EngineTest, LostReadIsShownAsConnectionLost) {
  tick_with_samples(1);
  engine_.tick();  // no sample scripted: the read fails
  const Snapshot s = engine_.snapshot();
  EXPECT_EQ(s.state, State::CONNECTION_LOST);
  EXPECT_FALSE(s.sim_connected);
  EXPECT_EQ(s.message,
            "Lost the connection to Microsoft Flight Simulator \xE2\x80\x94 reconnecting.");
}

TEST_F(EngineTest, CaptureReadsThirteenTimesAndKeepsForty) {
  stream_flight();
  for (int tick = 0; tick < 4; ++tick) {
    for (int i = 0; i < 13; ++i)
      source_->vertical.push_back({-100 * tick - i, false});
    source_->samples.push_back(airborne_sample(900));
    engine_.tick();
  }
  EXPECT_EQ(source_->vertical_reads, 52);
  EXPECT_EQ(std::count(sleeps_.begin(), sleeps_.end(), 0.066), 52);
  const auto trace = engine_.snapshot().last_sample.value().vs_airborne.value();
  ASSERT_EQ(trace.size(), 40u);
  EXPECT_EQ(trace.front(), -100 * 0 - 12);  // the oldest 12 were cut
  EXPECT_EQ(trace.back(), -312);

  // Touchdown: the first ground sample carries the trace once more, the next one carries none.
  tick_with_samples(1);
  EXPECT_EQ(engine_.snapshot().last_sample.value().vs_airborne.value().size(), 40u);
  EXPECT_EQ(service_->uploads().back().body["samples"].back()["vs_airborne"].size(), 40u);
  tick_with_samples(1);
  EXPECT_EQ(engine_.snapshot().last_sample.value().vs_airborne, std::nullopt);
}

TEST_F(EngineTest, TouchdownInsideTheCaptureEndsTheLoopAtOnce) {
  stream_flight();
  source_->vertical = {
      {-200, false}, {std::nullopt, false}, {-150, false}, {-140, true}, {-1, false}};
  source_->samples.push_back(airborne_sample(40));
  engine_.tick();
  EXPECT_EQ(source_->vertical_reads, 4);
  EXPECT_EQ(sleeps_.size(), 3u) << "a read without a value still pauses; touchdown does not";
  EXPECT_EQ(engine_.snapshot().last_sample.value().vs_airborne, (std::vector<int>{-200, -150}));
  tick_with_samples(1);
  EXPECT_EQ(engine_.snapshot().last_sample.value().vs_airborne, (std::vector<int>{-200, -150}));
}

TEST_F(EngineTest, HighAirfieldApproachCapturesNothing) {
  stream_flight();
  source_->vertical.push_back({-700, false});
  tick_with_samples(1, airborne_sample(2500));  // below the ceiling after take-off: captured
  EXPECT_TRUE(engine_.snapshot().last_sample.value().vs_airborne.has_value());
  for (int alt : {3000, 6200, 5600, 5450})
    tick_with_samples(1, airborne_sample(alt));
  EXPECT_EQ(engine_.snapshot().last_sample.value().vs_airborne, std::nullopt);
  Sample touchdown = ground_sample();
  touchdown.altitude_ft = 5434;
  tick_with_samples(1, touchdown);
  EXPECT_EQ(engine_.snapshot().last_sample.value().vs_airborne, std::nullopt);
  EXPECT_EQ(source_->vertical_reads, 13) << "no capture at or above 3000 ft";
}

// The capture runs below 3000 ft by altitude or by height above the ground; the trace starts
// afresh only when both are at 3000 ft or more, and without a height the altitude alone decides.
TEST_F(EngineTest, CaptureCeilingByAltitudeOrHeightAboveGround) {
  struct Row {
    const char* what;
    int altitude_ft;
    std::optional<int> height_ft;
    bool captures;
  };
  const Row rows[] = {
      {"sea-level field on final", 900, 890, true},
      {"Aspen on final", 8400, 580, true},
      {"La Paz just before touchdown", 13330, 4, true},
      {"high field, height not available", 8400, std::nullopt, false},
      {"low altitude over a valley", 2500, 3500, true},
      {"both at the ceiling", 3000, 3000, false},
      {"height one foot below", 3000, 2999, true},
      {"altitude one foot below, no height", 2999, std::nullopt, true},
      {"cruising over the mountains", 12000, 4000, false},
  };
  stream_flight();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    source_->vertical.push_back({-321, false});
    tick_with_samples(1, airborne_sample(900));  // a trace gathered before this row
    source_->vertical_reads = 0;
    source_->vertical.push_back({-654, false});
    Sample sample = airborne_sample(row.altitude_ft);
    sample.height_above_ground_ft = row.height_ft;
    tick_with_samples(1, sample);
    const Sample shown = engine_.snapshot().last_sample.value();
    if (row.captures) {
      EXPECT_EQ(source_->vertical_reads, 13);
      ASSERT_TRUE(shown.vs_airborne.has_value());
      const auto& trace = *shown.vs_airborne;
      ASSERT_GE(trace.size(), 2u);
      EXPECT_EQ(trace[trace.size() - 2], -321);
      EXPECT_EQ(trace.back(), -654);
    } else {
      EXPECT_EQ(source_->vertical_reads, 0);
      EXPECT_EQ(shown.vs_airborne, std::nullopt) << "the trace starts afresh";
      source_->vertical.clear();
    }
    EXPECT_FALSE(
        service_->uploads().back().body["samples"].back().contains("height_above_ground_ft"));
  }
  // Touchdown at a high field: the first sample on the ground carries the final's trace.
  source_->vertical.push_back({-188, false});
  Sample final_approach = airborne_sample(7850);
  final_approach.height_above_ground_ft = 30;
  tick_with_samples(1, final_approach);
  Sample touchdown = ground_sample();
  touchdown.altitude_ft = 7820;
  touchdown.height_above_ground_ft = 0;
  tick_with_samples(1, touchdown);
  const auto sent = service_->uploads().back().body["samples"].back();
  EXPECT_EQ(sent["on_ground"], true);
  ASSERT_TRUE(sent.contains("vs_airborne")) << sent.dump();
  EXPECT_EQ(sent["vs_airborne"].back(), -188);
}

TEST_F(EngineTest, ActiveFlightClearedWhileStreamingStopsUploads) {
  stream_flight();
  service_->set_active_flight(nullptr);
  now_ += 15;
  tick_with_samples(1);
  EXPECT_THAT(log_.lines(), Contains("INFO Active flight cleared"));
  EXPECT_EQ(engine_.snapshot().state, State::STREAMING);
  EXPECT_TRUE(service_->uploads().empty());
}

TEST_F(EngineTest, ActiveFlightDetectedIsLogged) {
  service_->set_active_flight(flight_json("abcde-12345"));
  tick_with_samples(1);
  EXPECT_THAT(log_.lines(),
              Contains("INFO Active flight detected: CRVN-ABCDE EGLL \xE2\x86\x92 LFPG"));
}

// Samples recorded under one device token never travel with another: unpairing and pairing again
// (perhaps with another account) drops the queue and the flight of the old token.
TEST_F(EngineTest, SamplesNeverCrossDeviceTokens) {
  const std::string other_token = "crvn_dev_otheraccount0002";
  const struct {
    const char* name;
    bool unpaired_tick_between;  // a tick without a token, or the engine stopped meanwhile
  } rows[] = {{"token replaced while running", false}, {"token removed, then a new one", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    token_ = kToken;
    stream_flight("7f3a9c12-0000-4000-8000-00000000000a");
    // Uploads fail on the network: samples pile up under the first token.
    for (int i = 0; i < 5; ++i)
      service_->script(kTelemetry, network_down());
    Sample marked = ground_sample();
    marked.aircraft_title = "recorded under the first token";
    tick_with_samples(5, marked);
    ASSERT_EQ(engine_.pending_count(), 5u);

    if (row.unpaired_tick_between) {
      token_ = std::nullopt;
      engine_.tick();
      EXPECT_EQ(engine_.pending_count(), 0u);
      EXPECT_FALSE(engine_.snapshot().flight);
    }
    token_ = other_token;
    service_->forget();
    // The new account has a flight of its own.
    service_->set_active_flight(flight_json("9b1d0000-0000-4000-8000-00000000000b"));
    Sample fresh = ground_sample();
    fresh.aircraft_title = "recorded under the second token";
    tick_with_samples(3, fresh);

    std::size_t uploaded = 0;
    for (const auto& received : service_->received()) {
      EXPECT_EQ(received.authorization, "Bearer " + other_token) << received.path;
      if (received.path != kTelemetry) continue;
      for (const auto& sample : received.body["samples"]) {
        ++uploaded;
        EXPECT_EQ(sample["aircraft_title"], "recorded under the second token");
      }
    }
    EXPECT_GT(uploaded, 0u);
    EXPECT_EQ(engine_.snapshot().flight->id, "9b1d0000-0000-4000-8000-00000000000b");
    // The first request under the new token asks for the flight before anything is uploaded.
    ASSERT_FALSE(service_->paths().empty());
    EXPECT_EQ(service_->paths().front(), kHeartbeat);
    token_ = kToken;
    service_->set_active_flight(nullptr);
    tick_with_samples(1);
  }
}

}  // namespace

// --- the simulator's own state ----------------------------------------------------------------

using corvane_skyloom::platform::SimEventKind;

Sample positioned(int altitude_ft, double lat, double lon, bool on_ground = false) {
  Sample s = on_ground ? ground_sample() : airborne_sample(altitude_ft);
  s.altitude_ft = altitude_ft;
  s.lat = lat;
  s.lon = lon;
  s.gs_kt = on_ground ? 0 : 110;
  return s;
}

// Readings on one final approach, a second apart: 110 kt covers 0.03 nm a second.
Sample on_final(int second, int altitude_ft) {
  return positioned(altitude_ft, 47.2602 + 0.0005 * second, 11.3439);
}

std::size_t samples_uploaded(const FakeService& service) {
  std::size_t count = 0;
  for (const auto& upload : service.uploads())
    count += upload.body["samples"].size();
  return count;
}

std::size_t lines_with(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(text) != std::string::npos;
  }));
}

// A pause on final: nothing is read fast, queued or shown while paused, the heartbeat still goes,
// and the landing after it carries the trace from before and after the pause.
TEST_F(EngineTest, PauseOnFinalKeepsTheTraceAndTheHeartbeat) {
  stream_flight();
  source_->reports = {{SimEventKind::sim, 1}};
  source_->vertical = {{-500, false}, {-480, false}, {-460, true}};
  tick_with_samples(1, on_final(0, 400));
  const std::size_t before = samples_uploaded(*service_);
  const int reads_before = source_->vertical_reads;

  source_->reports = {{SimEventKind::pause_ex1, 8}};
  for (int second = 1; second <= 40; ++second)
    tick_with_samples(1, on_final(1, 380));
  EXPECT_EQ(samples_uploaded(*service_), before) << "paused readings are not uploaded";
  EXPECT_EQ(source_->vertical_reads, reads_before) << "paused time adds no values";
  EXPECT_EQ(engine_.snapshot().message, "Simulator paused \xE2\x80\x94 telemetry waits");
  EXPECT_EQ(engine_.snapshot().state, State::STREAMING) << "within the existing states";
  EXPECT_THAT(service_->paths(), Contains("/api/public/skyloom/heartbeat"));
  EXPECT_EQ(lines_with(log_.lines(), "Simulator paused"), 1u) << "one line for the pause";

  source_->reports = {{SimEventKind::pause_ex1, 0}};
  source_->vertical = {{-300, false}, {-200, true}};
  tick_with_samples(1, on_final(2, 20));
  EXPECT_EQ(engine_.snapshot().message, "");
  tick_with_samples(1, positioned(0, 47.2612, 11.3439, true));
  const auto touchdown = service_->uploads().back().body["samples"].back();
  EXPECT_EQ(touchdown["on_ground"], true);
  EXPECT_EQ(touchdown["vs_airborne"], (ordered_json{-500, -480, -300})) << touchdown.dump();
}

// Every report that means another path empties the trace; a landing then carries only what was
// flown after it.
TEST_F(EngineTest, ReportsOfAnotherPathAndSlewingEmptyTheTrace) {
  struct Row {
    const char* what;
    std::vector<corvane_skyloom::platform::SimEvent> reports;
    std::optional<bool> slewing;
    std::vector<int> trace;  // after readings at -700, the row's -650 and -600
  };
  const Row rows[] = {
      {"nothing happened", {}, std::nullopt, {-700, -650, -600}},
      {"unpaused", {{SimEventKind::pause_ex1, 0}}, std::nullopt, {-700, -650, -600}},
      {"moved", {{SimEventKind::position_changed, 0}}, std::nullopt, {-650, -600}},
      {"a flight loaded", {{SimEventKind::flight_loaded, 0}}, std::nullopt, {-650, -600}},
      {"reset",
       {{SimEventKind::sim_stop, 0}, {SimEventKind::sim_start, 0}},
       std::nullopt,
       {-650, -600}},
      {"crashed and reset",
       {{SimEventKind::crashed, 0}, {SimEventKind::crash_reset, 0}},
       std::nullopt,
       {-650, -600}},
      {"slewing: the reading is not flown", {}, true, {-600}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    stream_flight(std::string("flight-") + row.what);
    source_->reports = {{SimEventKind::sim, 1}};
    source_->vertical = {{-700, false}};
    tick_with_samples(1, on_final(0, 900));
    source_->reports = row.reports;
    Sample next = on_final(1, 880);
    next.slew_active = row.slewing;
    source_->vertical = {{-650, false}};
    tick_with_samples(1, next);
    source_->vertical.clear();
    source_->vertical = {{-600, false}};
    tick_with_samples(1, on_final(2, 860));
    const auto trace = engine_.snapshot().last_sample.value().vs_airborne.value();
    EXPECT_EQ(trace, row.trace);
    source_->vertical.clear();
  }
}

// A quit to the main menu on final: the menus' readings at 0,0 on the ground never reach the
// service (the service would take the first as the touchdown), one line says so, and the new
// flight elsewhere starts with one held-back reading and a fresh trace.
TEST_F(EngineTest, QuitToTheMenuOnFinalUploadsNoTouchdown) {
  stream_flight();
  source_->reports = {{SimEventKind::sim, 1}};
  source_->vertical = {{-600, false}};
  tick_with_samples(1, on_final(0, 300));
  const std::size_t before = samples_uploaded(*service_);

  source_->reports = {{SimEventKind::sim_stop, 0}, {SimEventKind::sim, 0}};
  for (int i = 0; i < 20; ++i)
    tick_with_samples(1, positioned(0, 0.0, 0.0, true));
  EXPECT_EQ(samples_uploaded(*service_), before);
  EXPECT_EQ(engine_.snapshot().message, "Simulator menus \xE2\x80\x94 telemetry waits");
  EXPECT_EQ(lines_with(log_.lines(), "Simulator menus or loading"), 1u);

  // A flight loaded at another airport, airborne on its final.
  source_->reports = {{SimEventKind::flight_loaded, 0}, {SimEventKind::sim_start, 0}};
  source_->vertical = {{-400, false}};
  tick_with_samples(1, positioned(1500, 46.2381, 6.1090));
  EXPECT_EQ(samples_uploaded(*service_), before) << "the jump from the old final is held back";
  EXPECT_EQ(lines_with(log_.lines(), "Position jumped"), 1u);
  source_->vertical = {{-450, false}};
  tick_with_samples(1, positioned(1480, 46.2386, 6.1090));
  EXPECT_EQ(samples_uploaded(*service_), before + 1);
  const auto sent = service_->uploads().back().body["samples"].back();
  EXPECT_EQ(sent["vs_airborne"], (ordered_json{-450})) << "nothing of the old final";
  EXPECT_EQ(engine_.snapshot().message, "");
}

// Without any report, the placeholder at exactly 0,0 is still never uploaded; one line per
// episode, not per second.
TEST_F(EngineTest, PlaceholderPositionIsNeverUploadedOneLinePerEpisode) {
  stream_flight();
  const std::size_t before = samples_uploaded(*service_);
  for (int episode = 0; episode < 2; ++episode) {
    tick_with_samples(5, positioned(0, 0.0, 0.0, true));
    tick_with_samples(1, positioned(80, 37.46, -122.11, true));
  }
  EXPECT_EQ(samples_uploaded(*service_), before + 2);
  EXPECT_EQ(lines_with(log_.lines(), "(position 0,0)"), 2u);
  for (const auto& upload : service_->uploads()) {
    for (const auto& sample : upload.body["samples"])
      EXPECT_FALSE(sample.value("lat", 1.0) == 0.0 && sample.value("lon", 1.0) == 0.0);
  }
}
