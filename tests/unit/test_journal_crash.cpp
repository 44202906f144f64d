// The telemetry journal killed mid-write, again and again: a child process appends and flushes
// samples until it is killed at a random moment; every sample flushed before the kill reads back,
// whole and in order, and nothing that was not written does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/private_file.h"
#include "corvane_skyloom/telemetry_journal.h"
#include "corvane_skyloom/text.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvane_skyloom::TelemetryJournal;
using corvane_skyloom::sim::Sample;

constexpr const char* kChildVariable = "SKYLOOM_TEST_JOURNAL_CHILD";
constexpr const char* kFlight = "c0ffee00-0000-4000-8000-000000000042";

// Sample n, different in every field that varies, some with a trace.
Sample sample_for(int n) {
  Sample s;
  s.lat = 39.2232 + n * 1e-5;
  s.lon = -106.8688;
  s.altitude_ft = 7800 + n % 900;
  s.ias_kt = 120 + n % 30;
  s.vs_fpm = -600 + n % 50;
  s.on_ground = n % 7 == 0;
  s.aircraft_title = "DHC-6 Twin Otter";
  if (n % 5 == 0) s.vs_airborne = std::vector<int>(n % 41, -(n % 9000));
  s.phase = "descent";
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "2026-12-15T%02d:%02d:%02d.%06dZ", 10 + n / 3600, n / 60 % 60,
                n % 60, n);
  s.recorded_at = stamp;
  return s;
}

std::vector<TelemetryJournal::Entry> read_back(const fs::path& folder) {
  TelemetryJournal journal(folder / TelemetryJournal::FILE_NAME);
  journal.confirm_flight(kFlight);
  return journal.oldest(0, 1u << 30);
}

// "flushing" holds the last sample of the flush under way, "flushed" that of the last one done.
int progress(const fs::path& folder, const char* name) {
  std::error_code missing;
  if (!fs::exists(folder / name, missing)) return -1;
  return std::stoi(skyloom_test::read_file(folder / name));
}

// The child: continues the journal where the last run stopped and never ends by itself.
[[noreturn]] void append_until_killed(const fs::path& folder) {
  TelemetryJournal journal(folder / TelemetryJournal::FILE_NAME);
  journal.confirm_flight(kFlight);
  int next = static_cast<int>(journal.count_before(0));
  std::minstd_rand random(static_cast<unsigned>(next) + 1);
  for (;;) {
    const int burst = 1 + static_cast<int>(random() % 7);
    for (int i = 0; i < burst; ++i)
      journal.append(kFlight, sample_for(next++));
    corvane_skyloom::platform::write_private_file(folder / "flushing", std::to_string(next - 1));
    if (!journal.flush()) std::_Exit(3);
    corvane_skyloom::platform::write_private_file(folder / "flushed", std::to_string(next - 1));
  }
}

[[maybe_unused]] const bool kIsChild = [] {
  const auto folder = corvane_skyloom::platform::env_var(kChildVariable);
  if (!folder) return false;
  try {
    append_until_killed(corvane_skyloom::text::path_from_utf8(*folder));
  } catch (...) {
  }
  std::_Exit(2);
}();

TEST(JournalCrashLoop, EveryFlushedSampleReadsBackAndNothingElse) {
#ifdef _WIN32
  // A process start costs about a second under Wine.
  constexpr int kRounds = 8;
  constexpr int kMinMs = 800, kMaxMs = 2500;
#else
  constexpr int kRounds = 30;
  constexpr int kMinMs = 5, kMaxMs = 120;
#endif
  skyloom_test::TempDir folder;
  skyloom_test::ScopedEnv child(kChildVariable, corvane_skyloom::text::path_to_utf8(folder.path()));
  std::mt19937 random(std::random_device{}());
  int last_kept = -1;
  for (int round = 0; round < kRounds; ++round) {
    const int delay_ms = std::uniform_int_distribution(kMinMs, kMaxMs)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay_ms) +
                 " ms");
    {
      skyloom_test::ChildProcess appender(corvane_skyloom::platform::executable_path(), {});
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }  // killed here, wherever it is

    const int flushed = progress(folder.path(), "flushed");
    const int flushing = progress(folder.path(), "flushing");
    const auto entries = read_back(folder.path());
    const int kept = static_cast<int>(entries.size()) - 1;
    EXPECT_GE(kept, flushed) << "a sample of a completed flush is missing";
    EXPECT_LE(kept, std::max(flushing, flushed)) << "a sample that was never written reads back";
    EXPECT_GE(kept, last_kept) << "an earlier round's samples are gone";
    for (int n = 0; n < static_cast<int>(entries.size()); ++n) {
      if (entries[n].sample != sample_for(n) || entries[n].flight_id != kFlight) {
        ADD_FAILURE() << "sample " << n << " reads back changed";
        break;
      }
    }
    last_kept = kept;
  }
  EXPECT_GT(last_kept, 0) << "the child never got to write";
  std::printf("crash loop: %d rounds, %d samples kept\n", kRounds, last_kept + 1);
}

}  // namespace
