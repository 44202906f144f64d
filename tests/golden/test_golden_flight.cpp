// A scripted flight through the real client, pairing, engine, status view and diagnostics report,
// written out as one text and compared with the record in flight.golden: every request's method,
// target, headers and body as the service received them, every change of what the status view
// shows, three diagnostics reports and every log line, in order. A change of any of them shows as
// a difference here.
//
//   SKYLOOM_UPDATE_GOLDEN=1 ./test_golden_flight   # writes the record anew (review the diff!)
//
// Only what differs from run to run is normalised, all of it in `normalised` below.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/diagnostics.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/pairing.h"
#include "corvane_skyloom/sim_source.h"
#include "corvane_skyloom/view.h"
#include "support/canned_server.h"
#include "support/fake_sim_source.h"
#include "support/log_capture.h"

namespace {

using corvane_skyloom::SkyloomApi;
using corvane_skyloom::SkyloomEngine;
using corvane_skyloom::Snapshot;
using corvane_skyloom::sim::Sample;
using skyloom_test::CannedServer;
using skyloom_test::json_response;
namespace diagnostics = corvane_skyloom::diagnostics;
namespace view = corvane_skyloom::view;

const std::string kToken = "crvn_dev_golden0000000001";

// What differs from run to run, and only that: the canned server's port (in the Host header and
// the request trail), and outside the requests (lines starting "> ") the wall-clock times the
// program takes itself (the trail's start time, the time of the last upload).
std::string normalised(const std::string& text, int port) {
  const std::regex port_number(":" + std::to_string(port) + R"(\b)");
  const std::regex instant(R"(\b\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\b)");
  const std::regex clock_time(R"(\b\d\d:\d\d:\d\d\b)");
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    line = std::regex_replace(line, port_number, ":PORT");
    if (!line.starts_with("> ")) {
      line = std::regex_replace(line, instant, "YYYY-MM-DDTHH:MM:SSZ");
      line = std::regex_replace(line, clock_time, "HH:MM:SS");
    }
    out += line + '\n';
  }
  return out;
}

Sample sample(int second, double lat, double lon, int altitude_ft, int vs_fpm, bool on_ground) {
  Sample s;
  s.lat = lat;
  s.lon = lon;
  s.altitude_ft = altitude_ft;
  s.ias_kt = on_ground ? 62 : 141;
  s.gs_kt = on_ground ? 60 : 138;
  s.vs_fpm = vs_fpm;
  s.heading_deg = 274;
  s.on_ground = on_ground;
  s.aircraft_title = "Cessna Skyhawk G1000 \xE2\x80\x94 Asobo";
  s.engines_running = 1;
  s.engine_count = 1;
  s.phase = corvane_skyloom::sim::phase_for(altitude_ft, on_ground, vs_fpm);
  s.recorded_at = "2026-05-01T09:30:" + std::string(second < 10 ? "0" : "") +
                  std::to_string(second) + (second % 2 ? ".250000Z" : "Z");
  s.height_above_ground_ft = on_ground ? 0 : altitude_ft - 400;
  return s;
}

// The flight the samples come from: cruise, the approach below the capture ceiling, the
// touchdown, a taxi, then a second flight's landing with a fractional rate.
std::vector<Sample> flight_samples() {
  return {
      sample(1, 47.4502, -122.3088, 8000, -700, false),
      sample(2, 47.45021234, -122.30881, 7600, -650, false),
      sample(3, 47.46, -122.31, 2600, -620, false),
      sample(4, 47.4612345678901, -122.3123, 1800, -540, false),
      sample(5, 47.47, -122.32, 900, -480, false),
      sample(6, 47.48, -122.33, 450, -310, false),
      sample(7, 47.4901, -122.3402, 410, -142, true),
      sample(8, 0.1, 1e-7, 410, 0, true),
      sample(9, 47.5, -122.35, 1200, -400, false),
      sample(10, 47.51, -122.36, 420, -188, true),
      sample(11, 47.52, -122.37, 420, 0, true),
  };
}

const char* kFlight =
    R"({"id":"7f3a9c12-5d2e-4b8a-9c1f-000000000001","dep_icao":"KSEA","arr_icao":"KPDX",)"
    R"("aircraft_type":"C172","registration":"N172SK","callsign":"CRV172","status":"active"})";
const char* kSecondFlight =
    R"({"id":"b2c4e6f8-1111-4222-8333-000000000002","dep_icao":"KPDX","arr_icao":null,)"
    R"("aircraft_type":"C172","registration":null,"status":"active"})";

std::string with_flight(const char* flight) {
  return std::string(R"({"active_flight":)") + flight + "}";
}

// Each request the service read, as the service saw it.
std::string requests_text(const std::vector<skyloom_test::RecordedRequest>& requests,
                          std::size_t from) {
  std::ostringstream out;
  for (std::size_t i = from; i < requests.size(); ++i) {
    const auto& request = requests[i];
    out << "> " << request.method << ' ' << request.target << '\n';
    for (const auto& [name, value] : request.headers)
      out << ">   " << name << ": " << value << '\n';
    out << ">   body " << request.body << '\n';
  }
  return out.str();
}

std::string status_text(const view::StatusView& shown) {
  std::ostringstream out;
  out << "| state: " << shown.state_text << '\n'
      << "| message: " << shown.message << '\n'
      << "| sim: " << shown.sim_text << '\n'
      << "| api: " << shown.api_text << '\n'
      << "| flight: " << shown.flight.id << " / " << shown.flight.route << " / "
      << shown.flight.aircraft << " / " << shown.flight.status
      << (shown.no_flight_visible ? " (" + std::string(view::NO_FLIGHT) + ")" : "") << '\n'
      << "| telemetry: " << (shown.telemetry ? *shown.telemetry : "(unchanged)") << '\n'
      << "| counter: " << shown.counter << '\n';
  if (shown.completion_visible) {
    out << "| completion: " << shown.completion_text << '\n';
    out << "| touchdown:";
    for (const int value : shown.touchdown.trace)
      out << ' ' << value;
    if (shown.touchdown.landing_rate_fpm) {
      char rate[64];
      std::snprintf(rate, sizeof rate, "%.17g", *shown.touchdown.landing_rate_fpm);
      out << " @ " << rate;
    }
    out << '\n';
  }
  return out.str();
}

diagnostics::Sources fixed_sources(std::string base) {
  diagnostics::Sources sources;
  sources.api_base = [base] { return base; };
  sources.storage_backend = [] { return std::string("Windows Credential Manager"); };
  sources.start_with_windows = [] { return std::string("Enabled"); };
  sources.log_folder = [] { return std::filesystem::path("/data/Corvane/Skyloom/logs"); };
  sources.host = [] {
    diagnostics::HostFacts host;
    host.runtime = "GCC 12.2 (MinGW-w64)";
    host.os_name = "Windows";
    host.os_release = "10.0.19045";
    return host;
  };
  return sources;
}

std::string golden_path() {
  return std::string(SKYLOOM_GOLDEN_DIR) + "/flight.golden";
}

TEST(GoldenFlight, RequestsScreensAndLogStayAsRecorded) {
  skyloom_test::LogCapture log;
  CannedServer server;
  const auto api = std::make_shared<SkyloomApi>(
      "GOLDEN-PC", server.base_url(),
      corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  std::ostringstream record;
  std::size_t requests_seen = 0;
  std::size_t log_lines_seen = 0;
  // Appends what happened since the last section: requests, then log lines.
  const auto flush = [&](const std::string& title) {
    ASSERT_TRUE(server.wait_for_requests(requests_seen));
    const auto requests = server.requests();
    const auto lines = log.lines();
    record << "== " << title << '\n' << requests_text(requests, requests_seen);
    for (std::size_t i = log_lines_seen; i < lines.size(); ++i)
      record << "log " << lines[i] << '\n';
    requests_seen = requests.size();
    log_lines_seen = lines.size();
  };

  // Pairing: a refused code, then the accepted one.
  server.reply(json_response(400, R"({"error":"Invalid or expired pairing code"})"));
  server.reply(json_response(
      200, R"({"device_token":")" + kToken + R"(","device_id":"d-1","user":{"name":"Ana"}})"));
  const auto save = [](const std::string&) { return std::string("credential-manager"); };
  for (const char* code : {" abc-123 ", "xk4-9qp-ze"}) {
    const auto outcome = corvane_skyloom::attempt_pairing(*api, std::string(code), save);
    const auto shown = view::pairing_finished(outcome);
    flush(std::string("pair ") + code);
    record << "| pairing: " << shown.status_text << (shown.paired ? " (paired)" : "")
           << (shown.retry_visible ? " (retry)" : "") << '\n';
  }

  // The service's answers to the engine, in the order it asks.
  const std::vector<std::string> answers = {
      // tick 1: heartbeat names the flight; upload accepted
      json_response(200, with_flight(kFlight)),
      json_response(200, R"({"status":"accepted","samples_received":1})"),
      // tick 2: poll; rate limited
      json_response(200, with_flight(kFlight)),
      json_response(429, R"({"error":"rate limited","retry_after_ms":1500})"),
      // tick 3: the service fails
      json_response(503, R"({"error":"maintenance"})"),
      // tick 4: a refused batch
      json_response(400, R"({"error":"bad batch","detail":{"index":2}})"),
      // tick 5: another flight is active now
      json_response(409, R"({"status":"flight_mismatch"})"),
      // tick 6: poll; accepted
      json_response(200, with_flight(kFlight)),
      json_response(200, R"({"status":"accepted"})"),
      // tick 7: touchdown; the flight is complete
      json_response(200,
                    R"({"status":"accepted","flight_completed":true,"landing_rate_fpm":-142})"),
      // tick 8: poll names the second flight; the service has none
      json_response(200, with_flight(kSecondFlight)),
      json_response(200, R"({"status":"no_active_flight"})"),
      // tick 9 (poll due): the second flight again; an answer with an unknown status
      json_response(200, with_flight(kSecondFlight)),
      json_response(200, R"({"status":"queued","error":""})"),
      // tick 10: its landing, with a fractional rate
      json_response(200, R"({"status":"accepted","flight_completed":1,)"
                         R"("landing_rate_fpm":-187.6})"),
      // tick 11 (heartbeat due): the service fails
      json_response(502, "<html>bad gateway</html>"),
      // tick 12 (poll due): the device was revoked
      json_response(401, R"({"error":"Device revoked"})"),
  };
  for (const auto& answer : answers)
    server.reply(answer);

  double now = 0.0;
  std::optional<view::StatusView> last_shown;
  std::vector<Snapshot> published;
  auto source = std::make_shared<corvane_skyloom::sim::FakeSimSource>(flight_samples());
  SkyloomEngine engine(
      api, source, [] { return std::optional<std::string>(kToken); },
      [&](const Snapshot& snap) { published.push_back(snap); },
      [&](double seconds) { now += seconds; }, [&] { return now; });

  const auto report = [&](const std::string& title) {
    const auto rows = diagnostics::collect_report(engine.snapshot(), kToken, source->last_error(),
                                                  api->device_name(), api->last_request(),
                                                  fixed_sources(api->base()));
    record << "== diagnostics " << title << '\n' << diagnostics::format_report(rows) << '\n';
  };

  const std::vector<double> tick_times = {0, 1, 2, 4, 6, 8, 10, 12, 28, 29, 40, 56};
  for (std::size_t tick = 0; tick < tick_times.size(); ++tick) {
    now = std::max(now, tick_times[tick]);
    engine.tick();
    flush("tick " + std::to_string(tick + 1));
    for (const auto& snap : published) {
      const auto shown = view::status_view(snap);
      if (last_shown && shown == *last_shown) continue;
      record << status_text(shown);
      last_shown = shown;
    }
    published.clear();
    report("after tick " + std::to_string(tick + 1));
  }
  EXPECT_EQ(server.pending_replies(), 0u) << "the flight asked fewer questions than scripted";

  const std::string actual = normalised(record.str(), server.port());
  if (std::getenv("SKYLOOM_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden_path(), std::ios::binary) << actual;
    GTEST_SKIP() << "record written to " << golden_path();
  }
  std::ifstream file(golden_path(), std::ios::binary);
  ASSERT_TRUE(file) << "no record at " << golden_path();
  std::ostringstream expected;
  expected << file.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

}  // namespace
