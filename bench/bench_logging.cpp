// What one log record costs: masking alone, and a full record to the rotating file (flush
// included).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "corvane_skyloom/logging_setup.h"

namespace logging = corvane_skyloom::logging_setup;

static void BM_RedactLineWithToken(benchmark::State& state) {
  const std::string line =
      "API POST /api/public/skyloom/telemetry failed: token crvn_dev_AbCdEf0123456789 rejected";
  for (auto _ : state)
    benchmark::DoNotOptimize(logging::redact(line));
}
BENCHMARK(BM_RedactLineWithToken);

static void BM_RedactLineWithoutToken(benchmark::State& state) {
  const std::string line = "Server rate limited telemetry; backing off 1500ms";
  for (auto _ : state)
    benchmark::DoNotOptimize(logging::redact(line));
}
BENCHMARK(BM_RedactLineWithoutToken);

static void BM_RecordToRotatingFile(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "skyloom-bench-log";
  std::filesystem::create_directories(dir);
  logging::Logger logger("bench");
  logger.add_output(
      std::make_unique<logging::RotatingFileOutput>(dir / "skyloom.log", 1'000'000, 3, "\n"));
  for (auto _ : state)
    logger.info("Active flight detected: %s %s", "CRV1A2B3", "EGLL -> LFPG");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordToRotatingFile);
