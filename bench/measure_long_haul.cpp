// A long-haul flight on the engine's own clock: 14 hours of cruise, a sample a second, through the
// real engine, client and telemetry journal against a stand-in for the service that drops out for
// two minutes every hour, with a resume from sleep in each outage. Time is the engine's clock,
// advanced by its pauses, so the run takes a minute or so instead of 14 hours.
//
// Every simulated hour it prints the process's resident memory (Linux), and the most samples that
// waited and the largest the journal grew during that hour (its outage), and at the end whether
// any of them grew after the first hour with an outage beyond its margin. The log goes to a folder
// of the run's.
//
//   build/bench/bench/measure_long_haul [hours]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/sim_source.h"
#include "corvane_skyloom/telemetry_journal.h"

namespace {

using namespace corvane_skyloom;
using platform::HttpFailure;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpResult;

constexpr double HOUR_S = 3600.0;
constexpr double OUTAGE_S = 120.0;
constexpr double MEMORY_MARGIN_MB = 1.0;
constexpr double JOURNAL_MARGIN_MB = 0.25;
constexpr std::size_t WAITING_MARGIN = 5;

// The engine's clock, moved on only by its pauses.
struct Clock {
  double now = 0.0;
};

// The service: one active flight; telemetry accepted; nothing answers during an outage.
class Service final : public platform::HttpTransport {
 public:
  explicit Service(const Clock& clock) : clock_(clock) {}

  HttpResult exchange(const HttpRequest& request) override {
    if (down()) return HttpFailure{"cannot_connect", "connection refused", false};
    HttpResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", "application/json"}};
    if (request.url.find("/telemetry") != std::string::npos) {
      response.body = R"({"status":"accepted"})";
    } else {
      response.body =
          R"({"active_flight":{"id":"long-haul-1","dep_icao":"EGLL","arr_icao":"KSFO"}})";
    }
    return response;
  }
  void drop_connections() override {}

  // The first two minutes of every hour after the first.
  bool down() const {
    const double into_hour = clock_.now - static_cast<long long>(clock_.now / HOUR_S) * HOUR_S;
    return clock_.now >= HOUR_S && into_hour < OUTAGE_S;
  }

 private:
  const Clock& clock_;
};

// A cruise at FL380 westbound, made a reading at a time.
class Cruise final : public sim::SimSource {
 public:
  explicit Cruise(const Clock& clock) : clock_(clock) {}
  bool connected() override { return true; }
  bool connect() override { return true; }
  void disconnect(std::string_view) override {}
  std::optional<sim::Sample> read() override {
    sim::Sample sample;
    sample.lat = 51.47;
    sample.lon = -0.45 - clock_.now * 0.0025;
    sample.altitude_ft = 38000;
    sample.ias_kt = 260;
    sample.gs_kt = 480;
    sample.vs_fpm = 0;
    sample.heading_deg = 285;
    sample.on_ground = false;
    sample.aircraft_title = "Boeing 787-10 Asobo";
    sample.engine_count = 2;
    sample.engines_running = 2;
    sample.phase = sim::phase_for(38000, false, 0);
    sample.height_above_ground_ft = 37500;
    return sample;
  }
  sim::VerticalSpeedReading read_vertical_speed() override { return {0, false}; }

 private:
  const Clock& clock_;
};

double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int hours = argc > 1 ? std::atoi(argv[1]) : 14;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "skyloom-long-haul";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::filesystem::path journal_path = folder / "telemetry.journal";
  // The program's log and data folder: the run's own, not the user's.
#ifdef _WIN32
  _putenv_s("APPDATA", folder.string().c_str());
#else
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
#endif

  Clock clock;
  auto service = std::make_shared<Service>(clock);
  auto api = std::make_shared<SkyloomApi>("LONG-HAUL-PC", "http://127.0.0.1:9", service);
  auto source = std::make_shared<Cruise>(clock);
  SkyloomEngine engine(
      api, source, [] { return std::optional<std::string>("crvn_dev_longhaul0001"); }, {},
      [&clock](double seconds) { clock.now += seconds; }, [&clock] { return clock.now; });
  engine.use_journal(std::make_shared<TelemetryJournal>(journal_path));

  struct Reading {
    int hour;
    double resident_mb;
    std::size_t waiting;
    double journal_mb;
  };
  std::vector<Reading> readings;
  std::printf("hour  resident MB  most waiting  largest journal MB  samples sent\n");
  double next_report = 0.0;
  bool resumed_this_outage = false;
  std::size_t most_waiting = 0;
  double largest_journal_mb = 0.0;
  while (clock.now <= hours * HOUR_S) {
    engine.tick();
    clock.now += 1.0;  // the worker's pause between ticks
    if (service->down() && !resumed_this_outage) {
      engine.resumed_from_sleep();
      resumed_this_outage = true;
    } else if (!service->down()) {
      resumed_this_outage = false;
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(journal_path, error);
    if (!error) largest_journal_mb = std::max(largest_journal_mb, size / 1e6);
    most_waiting = std::max(most_waiting, engine.pending_count());
    if (clock.now >= next_report) {
      const Reading reading{static_cast<int>(next_report / HOUR_S), resident_mb(), most_waiting,
                            largest_journal_mb};
      most_waiting = 0;
      largest_journal_mb = 0.0;
      readings.push_back(reading);
      std::printf("%4d  %11.1f  %12zu  %18.3f  %12lld\n", reading.hour, reading.resident_mb,
                  reading.waiting, reading.journal_mb,
                  static_cast<long long>(engine.snapshot().samples_sent));
      std::fflush(stdout);
      next_report += HOUR_S;
    }
  }
  std::filesystem::remove_all(folder);
  // The yardstick is the first hour with an outage in it (the second): every later one has one too.
  if (readings.size() < 4) return 0;
  const Reading& first = readings[2];
  bool flat = true;
  for (std::size_t i = 3; i < readings.size(); ++i) {
    const Reading& r = readings[i];
    flat = flat && r.resident_mb <= first.resident_mb + MEMORY_MARGIN_MB &&
           r.waiting <= first.waiting + WAITING_MARGIN &&
           r.journal_mb <= first.journal_mb + JOURNAL_MARGIN_MB;
  }
  std::printf(
      "after the first hour with an outage: %s (margins %.1f MB resident, %zu samples waiting, "
      "%.2f MB "
      "journal)\n",
      flat ? "flat" : "GREW", MEMORY_MARGIN_MB, WAITING_MARGIN, JOURNAL_MARGIN_MB);
  return flat ? 0 : 1;
}
