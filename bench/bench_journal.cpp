// What the telemetry journal costs per sample and the bytes it writes to the disk per hour of
// flight (one sample a second), flushed as the engine flushes it: while the service answers, each
// sample is sent and marked before the flush every five seconds; during an outage each sample is
// flushed before its upload is tried. Also the size of one record, and what a new run pays for a
// journal of 48 hours offline: reading it, and writing it afresh before its flight is confirmed
// (a torn tail calls for that at the first flush, which comes while the service is still down).
//
//   cmake --preset bench && cmake --build --preset bench --target bench_journal
//   build/bench/bench/bench_journal
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvane_skyloom/telemetry_journal.h"

namespace {

using corvane_skyloom::TelemetryJournal;
namespace fs = std::filesystem;

constexpr int kSamplesPerFlush = 5;  // JOURNAL_FLUSH_INTERVAL_S at one sample a second
constexpr const char* kFlight = "3f2b8c1e-7d4a-4b9e-a1c2-0d9e8f7a6b5c";

corvane_skyloom::sim::Sample cruise_sample(long n) {
  corvane_skyloom::sim::Sample s;
  s.lat = 51.47 + n * 1e-5;
  s.lon = -0.4543;
  s.altitude_ft = 35000;
  s.ias_kt = 270;
  s.gs_kt = 460;
  s.vs_fpm = 0;
  s.heading_deg = 92;
  s.on_ground = false;
  s.aircraft_title = "Airbus A320neo Corvane Air";
  s.engines_running = 2;
  s.engine_count = 2;
  s.phase = "cruise";
  s.recorded_at = "2026-12-15T10:00:00.123456Z";
  s.height_above_ground_ft = 34800;
  return s;
}

// Bytes this process has handed to write() so far (Linux).
double bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

void run(benchmark::State& state, bool service_answers) {
  const fs::path dir = fs::temp_directory_path() / "skyloom-bench-journal";
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    TelemetryJournal journal(dir / TelemetryJournal::FILE_NAME);
    journal.flush();
    long n = 0;
    const double written_before = bytes_written();
    for (auto _ : state) {
      const auto seq = journal.append(kFlight, cruise_sample(n));
      if (service_answers) journal.settle(seq, seq);
      if (++n % kSamplesPerFlush == 0 || !service_answers) journal.flush();
    }
    const double per_sample = (bytes_written() - written_before) / static_cast<double>(n);
    state.counters["disk_bytes_per_hour"] = per_sample * 3600.0;
  }
  fs::remove_all(dir);
}

void BM_JournalWhileStreaming(benchmark::State& state) {
  run(state, true);
}
BENCHMARK(BM_JournalWhileStreaming);

void BM_JournalDuringAnOutage(benchmark::State& state) {
  run(state, false);
}
BENCHMARK(BM_JournalDuringAnOutage);

void BM_RecordSize(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "skyloom-bench-journal-size";
  fs::create_directories(dir);
  auto touchdown = cruise_sample(0);
  touchdown.vs_airborne = std::vector<int>(40, -650);
  touchdown.on_ground = true;
  double cruise_bytes = 0;
  double touchdown_bytes = 0;
  for (auto _ : state) {
    TelemetryJournal journal(dir / "size.journal");
    journal.append(kFlight, cruise_sample(0));
    cruise_bytes = static_cast<double>(journal.size_bytes());
    journal.append(kFlight, touchdown);
    touchdown_bytes = static_cast<double>(journal.size_bytes()) - cruise_bytes;
  }
  state.counters["cruise_record_bytes"] = cruise_bytes;
  state.counters["trace_record_bytes"] = touchdown_bytes;
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordSize)->Iterations(1);

constexpr long kOfflineSamples = 48L * 3600;

// A journal that a run killed after 48 hours offline left, its last record torn.
const fs::path& offline_journal() {
  static const fs::path file = [] {
    const fs::path dir = fs::temp_directory_path() / "skyloom-bench-journal-offline";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path path = dir / "offline.journal";
    {
      TelemetryJournal journal(path);
      for (long n = 0; n < kOfflineSamples; ++n)
        journal.append(kFlight, cruise_sample(n));
      journal.flush();
    }
    fs::resize_file(path, fs::file_size(path) - 7);
    return path;
  }();
  return file;
}

// `rewrite`: also time the first flush, which writes the file afresh.
void offline_start(benchmark::State& state, bool rewrite) {
  const fs::path& original = offline_journal();
  const fs::path copy = fs::path(original).replace_filename("run.journal");
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    TelemetryJournal journal(copy);
    benchmark::DoNotOptimize(journal.awaiting());
    if (rewrite) {
      journal.append_awaiting(kFlight, cruise_sample(kOfflineSamples));
      benchmark::DoNotOptimize(journal.flush());
    }
  }
  state.counters["samples"] = static_cast<double>(kOfflineSamples);
}

void BM_Offline48hLoad(benchmark::State& state) {
  offline_start(state, false);
}
BENCHMARK(BM_Offline48hLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Offline48hLoadAndRewrite(benchmark::State& state) {
  offline_start(state, true);
}
BENCHMARK(BM_Offline48hLoadAndRewrite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
