// Landing fidelity: every recorded flight in tools/simreplay/flights, flown through the real
// simulator source, engine and service client against the development service, must give a
// verified landing at its first flown contact with the ground, at the rate the recording states,
// with a trace from the final approach only, and never a sample at 0,0: what the simulator's
// menus, pauses, slews, reloads and crashes show is not flight. Prints one table row per
// recording: readings, samples uploaded and held back, the stated and the verified rate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/pairing.h"
#include "corvane_skyloom/simconnect_source.h"
#include "corvane_skyloom/touchdown_report.h"
#include "dev_service.h"
#include "http_front.h"
#include "recording.h"
#include "replay_link.h"
#include "support/log_capture.h"

namespace {

using corvane_skyloom::SkyloomApi;
using corvane_skyloom::SkyloomEngine;
using corvane_skyloom::Snapshot;
using corvane_skyloom::landing::Frame;
using corvane_skyloom::landing::make_report;
using corvane_skyloom::landing::Report;
using corvane_skyloom::sim::SimConnectSource;
using simreplay::Recording;
using skyloom_devserver::DevService;
using skyloom_devserver::HttpFront;
using skyloom_devserver::Request;
using json = nlohmann::ordered_json;

constexpr double CAPTURE_CEILING_ft = 3000.0;
// The trace's last value is the last frame before the contact: within one frame of it. At the
// replay's 60 frames a second that is 11 fpm on the hardest flare recorded (-820 to -320 fpm in
// 0.8 s); a simulator at 30 frames a second would make it 21 fpm there.
constexpr double TRACE_END_TOLERANCE_fpm = 15.0;
// The report's figures are the contact frame's, which lies within one frame (1/60 s) after the
// recorded contact: within that the speeds change by a fraction of a knot, the attitude by a
// tenth of a degree, and G (stated as the contact row's peak) by its blend towards the next row.
constexpr double G_TOLERANCE = 0.1;
constexpr double SPEED_TOLERANCE_kt = 1.0;
constexpr double ANGLE_TOLERANCE_deg = 0.3;

struct Landing {
  std::string name;
  Recording recording;
  int stated_contact_fpm = 0;
  std::map<std::string, std::string> stated;  // every "# key=value" line
  double contact_s = 0.0;     // the first flown row on the ground after flown airborne rows
  double lift_again_s = 0.0;  // the next airborne row after it, or the end of the recording
  double approach_s = 0.0;    // where the final approach's trace starts afresh
};

double number(const Recording& r, std::size_t row, const char* column) {
  return std::strtod(std::string(r.cell(row, column)).c_str(), nullptr);
}

bool has_event(const Recording& r, std::size_t row, std::string_view name) {
  const std::string events = ";" + std::string(r.cell(row, "EVENT")) + ";";
  return events.find(";" + std::string(name) + ";") != std::string::npos;
}

// Rows the pilot flew: not in the menus, paused, slewing, at 0,0 or between Crashed and
// CrashReset.
std::vector<bool> flown_rows(const Recording& r) {
  std::vector<bool> flown(r.size());
  bool crashed = false;
  for (std::size_t row = 0; row < r.size(); ++row) {
    if (has_event(r, row, "Crashed")) crashed = true;
    if (has_event(r, row, "CrashReset")) crashed = false;
    const bool menus = r.has("SIM") && number(r, row, "SIM") == 0.0;
    const bool placeholder =
        number(r, row, "PLANE LATITUDE") == 0.0 && number(r, row, "PLANE LONGITUDE") == 0.0;
    flown[row] = !menus && !placeholder && !crashed && number(r, row, "PAUSE_EX1") == 0.0 &&
                 number(r, row, "IS SLEW ACTIVE") == 0.0;
  }
  return flown;
}

// Where the path flown before stops counting: a stop, a new flight, a move, a crash, a slew.
bool breaks_path(const Recording& r, std::size_t row) {
  for (const char* name : {"SimStop", "FlightLoaded", "PositionChanged", "Crashed"}) {
    if (has_event(r, row, name)) return true;
  }
  return number(r, row, "IS SLEW ACTIVE") != 0.0 || (r.has("SIM") && number(r, row, "SIM") == 0.0);
}

std::vector<std::filesystem::path> recordings() {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(SKYLOOM_FLIGHTS_DIR)) {
    if (entry.path().extension() == ".csv") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The recording with what it states and where its first contact is.
std::optional<Landing> load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto recording = Recording::parse(text.str());
  if (!recording) return std::nullopt;
  Landing landing{path.filename().string(), std::move(*recording)};
  const std::string marker = "# contact_fpm=";
  const auto at = text.str().find(marker);
  if (at == std::string::npos) return std::nullopt;
  landing.stated_contact_fpm = std::stoi(text.str().substr(at + marker.size()));
  for (std::string line; std::getline(text, line) && line.starts_with("#");) {
    const auto equals = line.find('=');
    if (line.starts_with("# ") && equals != std::string::npos) {
      landing.stated[line.substr(2, equals - 2)] = line.substr(equals + 1);
    }
  }

  const Recording& r = landing.recording;
  const auto on_ground = [&](std::size_t row) { return number(r, row, "SIM ON GROUND") != 0.0; };
  const std::vector<bool> flown = flown_rows(r);
  bool airborne = false;
  std::optional<std::size_t> contact;
  for (std::size_t row = 0; row < r.size() && !contact; ++row) {
    if (!flown[row]) continue;
    if (!on_ground(row)) {
      airborne = true;
    } else if (airborne) {
      contact = row;
    }
  }
  if (!contact) return std::nullopt;
  landing.contact_s = r.times()[*contact];
  landing.lift_again_s = r.times().back();
  for (std::size_t row = *contact; row < r.size(); ++row) {
    if (!on_ground(row)) {
      landing.lift_again_s = r.times()[row];
      break;
    }
  }
  // The last row before the contact where the trace starts afresh: airborne at or above the
  // ceiling by both measures, or a break in the path.
  for (std::size_t row = 0; row < *contact; ++row) {
    const double altitude = number(r, row, "PLANE ALTITUDE");
    const double height = number(r, row, "PLANE ALT ABOVE GROUND");
    if ((!on_ground(row) && altitude >= CAPTURE_CEILING_ft && height >= CAPTURE_CEILING_ft) ||
        breaks_path(r, row)) {
      landing.approach_s = r.times()[row];
    }
  }
  return landing;
}

// The flight time whose recorded position is nearest to a sample's, searched after `from`.
double time_of_position(const Recording& r, double lat, double lon, double from) {
  const double scale = std::cos(lat * 3.14159265358979 / 180.0);
  double best_t = from;
  double best = INFINITY;
  for (double t = from; t <= r.times().back(); t += 0.01) {
    const double dlat = r.number_at("PLANE LATITUDE", t) - lat;
    const double dlon = (r.number_at("PLANE LONGITUDE", t) - lon) * scale;
    const double distance = dlat * dlat + dlon * dlon;
    if (distance < best) {
      best = distance;
      best_t = t;
    }
  }
  return best_t;
}

// Vertical speeds the recording passes through between two times, in fpm.
std::pair<double, double> vertical_speed_range(const Recording& r, double from, double to) {
  double low = INFINITY;
  double high = -INFINITY;
  for (double t = from; t <= to; t += 0.01) {
    const double fpm = r.number_at("VELOCITY WORLD Y", t) * 60.0;
    low = std::min(low, fpm);
    high = std::max(high, fpm);
  }
  return {low, high};
}

// The program's source, counting the readings it gives the engine.
class CountingSource final : public corvane_skyloom::sim::SimSource {
 public:
  explicit CountingSource(std::shared_ptr<SimConnectSource> inner) : inner_(std::move(inner)) {}
  bool connected() override { return inner_->connected(); }
  bool connect() override { return inner_->connect(); }
  void disconnect(std::string_view reason) override { inner_->disconnect(reason); }
  std::optional<corvane_skyloom::sim::Sample> read() override {
    auto sample = inner_->read();
    if (sample) ++readings;
    return sample;
  }
  corvane_skyloom::sim::VerticalSpeedReading read_vertical_speed() override {
    return inner_->read_vertical_speed();
  }
  std::vector<corvane_skyloom::platform::SimEvent> take_events() override {
    return inner_->take_events();
  }
  std::optional<std::uint32_t> simulator_version() const override {
    return inner_->simulator_version();
  }
  bool start_frames() override { return inner_->start_frames(); }
  std::vector<corvane_skyloom::landing::Frame> take_frames() override {
    return inner_->take_frames();
  }
  void stop_frames() override { inner_->stop_frames(); }
  int readings = 0;

 private:
  std::shared_ptr<SimConnectSource> inner_;
};

class LandingFidelity : public ::testing::Test {
 protected:
  LandingFidelity() : service_(DevService::Options{true, nullptr}), front_(service_, nullptr) {
    port_ = front_.bind(0);
    server_ = std::thread([this] { front_.run(); });
  }
  ~LandingFidelity() override {
    front_.stop();
    server_.join();
  }
  json control(const std::string& method, const std::string& path) {
    return json::parse(service_.handle(Request{method, path, {}, "{}"}).body);
  }

  DevService service_;
  HttpFront front_;
  int port_ = -1;
  std::thread server_;
};

TEST_F(LandingFidelity, EveryRecordingLandsVerifiedAtItsFirstContact) {
  ASSERT_GT(port_, 0);
  const auto paths = recordings();
  struct Measured {
    std::string name;
    std::map<std::string, std::string> stated;
    Report report;
  };
  std::vector<Measured> reports;
  ASSERT_GE(paths.size(), 10u) << "the recordings are missing from " << SKYLOOM_FLIGHTS_DIR;
  std::printf("\n%-18s %8s %8s %9s %13s %14s %10s %6s\n", "recording", "readings", "uploaded",
              "held back", "contact (fpm)", "verified (fpm)", "difference", "trace", "last (fpm)");
  for (const auto& path : paths) {
    SCOPED_TRACE(path.filename().string());
    const std::optional<Landing> landing = load(path);
    ASSERT_TRUE(landing) << "a recording needs a header, a touchdown and a contact_fpm line";
    control("POST", "/control/reset");

    auto api = std::make_shared<SkyloomApi>(
        "FIDELITY-PC", "http://127.0.0.1:" + std::to_string(port_),
        corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
    const auto paired =
        corvane_skyloom::attempt_pairing(*api, service_.issue_pairing_code(),
                                         [](const std::string&) { return std::string("file"); });
    ASSERT_TRUE(paired.ok) << paired.message;
    const std::string token = *paired.token;

    double now = 0.0;
    auto link = std::make_shared<skyloom_test::ReplayLink>(landing->recording, [&] { return now; });
    auto source = std::make_shared<CountingSource>(std::make_shared<SimConnectSource>(link));
    Snapshot last;
    skyloom_test::LogCapture log;
    SkyloomEngine engine(
        api, source, [&] { return std::optional<std::string>(token); },
        [&](const Snapshot& s) { last = s; }, [&](double seconds) { now += seconds; },
        [&] { return now; });
    std::optional<std::vector<Frame>> frames;  // the first landing's
    engine.on_landing([&](const corvane_skyloom::logbook::Entry&, std::span<const Frame> landed) {
      if (!frames && !landed.empty()) frames.emplace(landed.begin(), landed.end());
    });
    const double end_s = landing->recording.times().back() + 30.0;
    while ((!last.completed_flight || !frames) && link->flight_time() < end_s) {
      engine.tick();
      now += 1.0;
    }
    ASSERT_TRUE(last.completed_flight) << "never verified; " << last.message;
    ASSERT_TRUE(frames) << "the landing's frames never came";
    ASSERT_TRUE(last.landing_rate_fpm);
    reports.push_back({landing->name, landing->stated,
                       make_report(*frames, static_cast<int>(*last.landing_rate_fpm))});
    // What the program shows and keeps of the landing is that report, with the rate the service
    // verified, whichever of the two came first.
    ASSERT_TRUE(last.landing) << "the landing was never published";
    EXPECT_EQ(last.landing_flight, *last.completed_flight);
    EXPECT_EQ(last.landing->report, reports.back().report);

    // The sample that completed the flight: the first on the ground after airborne ones, as the
    // service saw them.
    json touchdown;
    bool airborne = false;
    std::size_t uploaded = 0;
    const json received = control("GET", "/control/received");
    for (const auto& request : received["requests"]) {
      if (request["path"] != "/api/public/skyloom/telemetry") continue;
      for (const auto& sample : request["body"]["samples"]) {
        ++uploaded;
        EXPECT_FALSE(sample["lat"] == 0.0 && sample["lon"] == 0.0)
            << "the menus' placeholder reached the service: " << sample.dump();
        if (!touchdown.is_null()) continue;
        if (sample["on_ground"] == false) airborne = true;
        if (sample["on_ground"] == true && airborne) touchdown = sample;
      }
    }
    ASSERT_TRUE(touchdown.is_object()) << "no touchdown sample reached the service";

    // At the first contact: the sample was taken between the contact and the next lift-off.
    const double taken_s =
        time_of_position(landing->recording, touchdown["lat"].get<double>(),
                         touchdown["lon"].get<double>(), landing->contact_s - 60.0);
    EXPECT_GE(taken_s, landing->contact_s - 0.05);
    EXPECT_LE(taken_s, landing->lift_again_s + 0.05);

    // The service's rule (the mean of the trace's last three values) is its own; what the
    // program owes it is a trace that reaches the contact.
    const double verified = *last.landing_rate_fpm;

    // Only values of the final approach: every one lies within what the recording flew between
    // the last moment at or above the ceiling and the contact (truncation costs under 1 fpm).
    ASSERT_TRUE(touchdown.contains("vs_airborne")) << touchdown.dump();
    const auto trace = touchdown["vs_airborne"].get<std::vector<int>>();
    EXPECT_FALSE(trace.empty());
    EXPECT_LE(trace.size(), SkyloomEngine::TRACE_LENGTH);
    const auto [low, high] =
        vertical_speed_range(landing->recording, landing->approach_s, landing->contact_s);
    for (const int value : trace) {
      EXPECT_GE(value, std::floor(low) - 1) << touchdown["vs_airborne"].dump();
      EXPECT_LE(value, std::ceil(high) + 1) << touchdown["vs_airborne"].dump();
    }
    EXPECT_NEAR(trace.back(), landing->stated_contact_fpm, TRACE_END_TOLERANCE_fpm)
        << "the trace ends before the contact: " << touchdown["vs_airborne"].dump();
    EXPECT_EQ(last.touchdown_trace, trace) << "the snapshot carries the touchdown's trace";
    EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr(token)));

    std::printf("%-18s %8d %8zu %9zu %13d %14.0f %10.0f %6zu %10d\n", landing->name.c_str(),
                source->readings, uploaded, source->readings - uploaded,
                landing->stated_contact_fpm, verified, verified - landing->stated_contact_fpm,
                trace.size(), trace.back());
    std::fflush(stdout);
  }

  // The touchdown report from the frames, against what each recording states.
  std::printf("\n%-19s %-11s %-9s %-9s %-9s %-11s %-11s %-10s %-9s %-12s %s\n", "recording", "G",
              "bounces", "IAS kt", "GS kt", "pitch deg", "bank deg", "crab deg", "head kt",
              "cross kt", "at contact fpm / local sink fpm");
  const auto stated_number = [](const Measured& m, const char* key) {
    return std::stod(m.stated.at(key));
  };
  for (const Measured& m : reports) {
    SCOPED_TRACE(m.name);
    const Report& r = m.report;
    ASSERT_EQ(r.outcome, corvane_skyloom::landing::Outcome::landed);
    EXPECT_NEAR(*r.peak_g, stated_number(m, "contact_g"), G_TOLERANCE);
    EXPECT_EQ(static_cast<double>(r.bounces.size()), stated_number(m, "bounces"));
    EXPECT_NEAR(*r.ias_kt, stated_number(m, "contact_ias_kt"), SPEED_TOLERANCE_kt);
    EXPECT_NEAR(*r.gs_kt, stated_number(m, "contact_gs_kt"), SPEED_TOLERANCE_kt);
    EXPECT_NEAR(*r.pitch_deg, stated_number(m, "contact_pitch_deg"), ANGLE_TOLERANCE_deg);
    EXPECT_NEAR(*r.bank_deg, stated_number(m, "contact_bank_deg"), ANGLE_TOLERANCE_deg);
    EXPECT_NEAR(*r.sideslip_deg, stated_number(m, "crab_deg"), ANGLE_TOLERANCE_deg);
    EXPECT_NEAR(*r.headwind_kt, stated_number(m, "headwind_kt"), SPEED_TOLERANCE_kt);
    EXPECT_NEAR(*r.crosswind_kt, stated_number(m, "crosswind_kt"), SPEED_TOLERANCE_kt);
    const char* side = r.crosswind_from == corvane_skyloom::landing::Side::left    ? "left"
                       : r.crosswind_from == corvane_skyloom::landing::Side::right ? "right"
                                                                                   : "none";
    EXPECT_EQ(side, m.stated.at("crosswind_from"));
    const auto pair = [](const std::string& stated, double measured, const char* format) {
      char text[64];
      std::snprintf(text, sizeof text, format, std::stod(stated), measured);
      return std::string(text);
    };
    std::printf(
        "%-19s %-11s %-9s %-9s %-9s %-11s %-11s %-10s %-9s %-12s %s / %s\n", m.name.c_str(),
        pair(m.stated.at("contact_g"), *r.peak_g, "%.2f/%.2f").c_str(),
        pair(m.stated.at("bounces"), static_cast<double>(r.bounces.size()), "%.0f/%.0f").c_str(),
        pair(m.stated.at("contact_ias_kt"), *r.ias_kt, "%.0f/%.0f").c_str(),
        pair(m.stated.at("contact_gs_kt"), *r.gs_kt, "%.0f/%.0f").c_str(),
        pair(m.stated.at("contact_pitch_deg"), *r.pitch_deg, "%.1f/%.1f").c_str(),
        pair(m.stated.at("contact_bank_deg"), *r.bank_deg, "%.1f/%.1f").c_str(),
        pair(m.stated.at("crab_deg"), *r.sideslip_deg, "%.1f/%.1f").c_str(),
        pair(m.stated.at("headwind_kt"), *r.headwind_kt, "%.0f/%.0f").c_str(),
        (pair(m.stated.at("crosswind_kt"), *r.crosswind_kt, "%.0f/%.0f") + " " + side).c_str(),
        r.vs_at_contact_fpm ? std::to_string(std::lround(*r.vs_at_contact_fpm)).c_str() : "-",
        r.sink_rate_fpm ? std::to_string(std::lround(*r.sink_rate_fpm)).c_str() : "-");
  }
  std::printf(
      "(stated/measured; the contact is the first frame on the ground at %.0f frames a "
      "second)\n",
      skyloom_test::REPLAY_FRAMES_PER_S);
}

}  // namespace
