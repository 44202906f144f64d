// The whole link against the development service: pairing with a real code, then the real engine
// and client flying the recorded circuit until the service verifies the landing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/pairing.h"
#include "corvane_skyloom/sim_source.h"
#include "dev_service.h"
#include "http_front.h"
#include "support/fake_sim_source.h"
#include "support/log_capture.h"

namespace {

using corvane_skyloom::PairingOutcome;
using corvane_skyloom::SkyloomApi;
using corvane_skyloom::SkyloomEngine;
using corvane_skyloom::Snapshot;
using corvane_skyloom::State;
using corvane_skyloom::sim::Sample;
using skyloom_devserver::DevService;
using skyloom_devserver::HttpFront;
using skyloom_devserver::Request;
using json = nlohmann::ordered_json;

// The recorded flight as the simulator source would convert it, one sample a second.
std::vector<Sample> recorded_flight(const std::string& name) {
  std::ifstream in(std::string(SKYLOOM_FLIGHTS_DIR) + "/" + name);
  // Only records the failure and carries on; with no file the reads below find nothing and the
  // result is empty.
  EXPECT_TRUE(in) << "missing recording " << name;
  std::string line;
  // The empty body is deliberate: the loop skips the leading "#" lines and leaves the first other
  // line, the column names, in line.
  while (std::getline(in, line) && line.starts_with("#")) {
  }
  std::vector<std::string> header;
  // Reusing line as the cell buffer is fine because the stream holds its own copy of the header
  // text.
  for (std::stringstream cells(line); std::getline(cells, line, ',');)
    header.push_back(line);
  std::vector<Sample> samples;
  while (std::getline(in, line)) {
    std::map<std::string, std::string> row;
    std::stringstream cells(line);
    // Cells are matched to columns by position. A row that is too short leaves empty cells, and
    // std::stod throws on those instead of reading them as zero.
    for (const auto& column : header) {
      std::string cell;
      std::getline(cells, cell, ',');
      row[column] = cell;
    }
    const auto number = [&](const char* column) { return std::stod(row.at(column)); };
    Sample s;
    s.lat = number("PLANE LATITUDE");
    s.lon = number("PLANE LONGITUDE");
    s.altitude_ft = static_cast<int>(number("PLANE ALTITUDE"));
    s.ias_kt = static_cast<int>(number("AIRSPEED INDICATED"));
    s.gs_kt = static_cast<int>(number("GROUND VELOCITY"));
    // Feet per second to feet per minute, cut towards zero by the cast: -3.99 gives -239.4 and is
    // stored as -239.
    s.vs_fpm = static_cast<int>(number("VELOCITY WORLD Y") * 60.0);
    // Radians to whole degrees. Rounding comes before the remainder so that a heading just short
    // of north wraps: 6.28 rad is 359.8, rounds to 360 and becomes 0.
    s.heading_deg =
        static_cast<int>(std::lround(number("PLANE HEADING DEGREES TRUE") * 57.2957795)) % 360;
    s.on_ground = number("SIM ON GROUND") != 0.0;
    s.aircraft_title = row.at("TITLE");
    // Worked out last, because it reads the altitude, ground flag and vertical speed stored above.
    s.phase = corvane_skyloom::sim::phase_for(*s.altitude_ft, *s.on_ground, *s.vs_fpm);
    samples.push_back(s);
  }
  return samples;
}

// Like the fixture of the client tests, but the service takes its time from a clock the test
// controls, so a pairing code can expire without waiting.
class FlightAgainstDevServer : public ::testing::Test {
 protected:
  FlightAgainstDevServer()
      : service_(DevService::Options{true, [this] { return service_clock_.load(); }}),
        front_(service_, nullptr) {
    port_ = front_.bind(0);
    server_ = std::thread([this] { front_.run(); });
  }
  ~FlightAgainstDevServer() override {
    // Ends run() so that the join can return; both must happen before the members the thread uses
    // are destroyed.
    front_.stop();
    server_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  json control(const std::string& method, const std::string& path,
               const json& body = json::object()) {
    return json::parse(service_.handle(Request{method, path, {}, body.dump()}).body);
  }

  // Atomic because the test thread moves it while the front's thread may be reading it through the
  // service. Declared before service_, whose clock callback reads it.
  std::atomic<double> service_clock_{0.0};
  DevService service_;
  HttpFront front_;
  int port_ = -1;
  std::thread server_;
};

TEST_F(FlightAgainstDevServer, PairThenFlyTheCircuitToAVerifiedLanding) {
  ASSERT_GT(port_, 0);
  auto api = std::make_shared<SkyloomApi>(
      "TEST-PC", base(),
      corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  std::vector<std::string> stored;
  const auto save = [&](const std::string& token) {
    stored.push_back(token);
    return std::string("restricted-file");
  };

  // A wrong code, then the real one.
  PairingOutcome wrong = corvane_skyloom::attempt_pairing(*api, std::string("zzz-999"), save);
  EXPECT_FALSE(wrong.ok);
  EXPECT_THAT(wrong.message, ::testing::EndsWith(". Generate a new pairing code and try again."));
  const PairingOutcome paired =
      corvane_skyloom::attempt_pairing(*api, service_.issue_pairing_code(), save);
  ASSERT_TRUE(paired.ok) << paired.message;
  // Two attempts but one stored token: the wrong code never reached save.
  ASSERT_EQ(stored.size(), 1u);
  const std::string token = *paired.token;

  auto source =
      std::make_shared<corvane_skyloom::sim::FakeSimSource>(recorded_flight("circuit.csv"));
  // Simulated time for the engine: its sleeps add to now instead of waiting, and the loop adds a
  // second per tick, so the circuit runs much faster than it was flown.
  double now = 0.0;
  // Overwritten by each snapshot the engine publishes. Like now, it is declared before the engine
  // because the callbacks hold references to it.
  Snapshot last;
  skyloom_test::LogCapture log;
  SkyloomEngine engine(
      api, source, [&] { return std::optional<std::string>(token); },
      [&](const Snapshot& s) { last = s; }, [&](double seconds) { now += seconds; },
      [&] { return now; });
  // The limit of 600 ticks ends the loop if no landing is verified, and the assertion after it
  // then reports the state the engine was left in.
  for (int tick = 0; tick < 600 && !last.completed_flight; ++tick) {
    engine.tick();
    now += 1.0;
  }
  ASSERT_TRUE(last.completed_flight)
      << "the landing was never verified; state " << corvane_skyloom::state_text(last.state);
  EXPECT_EQ(last.state, State::MSFS_CONNECTED);
  EXPECT_EQ(last.message, "Flight complete \xE2\x80\x94 landing verified");
  ASSERT_TRUE(last.landing_rate_fpm);
  // Only a plausible range here; the exact figure is compared with the service's own record below.
  EXPECT_LT(*last.landing_rate_fpm, -60);
  EXPECT_GT(*last.landing_rate_fpm, -300);
  EXPECT_GT(last.samples_sent, 200);

  // The service's side of the same flight: a single one, completed, with exactly the rate the
  // engine published.
  const json flights = control("GET", "/control/flights");
  ASSERT_EQ(flights["flights"].size(), 1u) << flights.dump();
  EXPECT_EQ(flights["flights"][0]["state"], "completed");
  EXPECT_EQ(flights["flights"][0]["landing_rate_fpm"].get<double>(), *last.landing_rate_fpm);
  // The capture began after pairing, so this covers what was logged while flying: the device token
  // must not appear in it.
  EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr(token)));
}

TEST_F(FlightAgainstDevServer, PairingFailuresComeBackAsOutcomes) {
  struct Row {
    const char* name;
    json fault;  // null: none
    bool expire;
    // Empty means that only the failure itself is checked, not its wording.
    std::string expected;
  };
  const Row rows[] = {
      {"rate limited", {{"kind", "rate_limit"}, {"retry_after_ms", 1500}}, false, "rate_limited"},
      {"server error",
       {{"kind", "status"}, {"status", 503}},
       false,
       "Corvane could not be reached \xE2\x80\x94 server error 503"},
      {"non-JSON answer", {{"kind", "non_json"}}, false, ""},
      {"revoked by the service",
       {{"kind", "unauthorized"}},
       false,
       "Device token is invalid or revoked. Generate a new pairing code and try again."},
  };
  SkyloomApi api("TEST-PC", base(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Armed just before the attempt, whose exchange spends it. The code is issued directly by the
    // service object, not over HTTP, so issuing it does not use up the fault.
    control("POST", "/control/faults", row.fault);
    std::vector<std::string> stored;
    const PairingOutcome outcome = corvane_skyloom::attempt_pairing(
        api, service_.issue_pairing_code(), [&](const std::string& t) {
          // This store would succeed, so a failed outcome can only come from the exchange, and
          // stored must stay empty.
          stored.push_back(t);
          return std::string("dpapi");
        });
    EXPECT_FALSE(outcome.ok);
    if (!row.expected.empty()) EXPECT_EQ(outcome.message, row.expected);
    EXPECT_TRUE(stored.empty());
  }
  // A code that has expired.
  const std::string old_code = service_.issue_pairing_code();
  // Moves the service 601 seconds on, one second past ten minutes, after the code was issued. Only
  // the service's clock jumps; the test does not wait.
  service_clock_ = service_clock_ + 601.0;
  const PairingOutcome expired = corvane_skyloom::attempt_pairing(
      api, old_code, [](const std::string&) { return std::string("dpapi"); });
  EXPECT_FALSE(expired.ok);
  EXPECT_THAT(expired.message, ::testing::EndsWith(". Generate a new pairing code and try again."));

  // A store that fails after a good exchange.
  const PairingOutcome unstored = corvane_skyloom::attempt_pairing(
      api, service_.issue_pairing_code(),
      [](const std::string&) -> std::string { throw std::runtime_error("disk full"); });
  // The exception from the store does not escape attempt_pairing(). It becomes an outcome that
  // carries the exception's text and says the pairing itself had worked.
  EXPECT_EQ(unstored.message, "Paired, but the token could not be saved \xE2\x80\x94 disk full");
}

}  // namespace
