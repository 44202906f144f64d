// The telemetry journal over any bytes as the file a last run left: load it, confirm the flight
// its newest sample was recorded for (or another), give the samples out, append, flush, and load
// what the flush wrote in a new run. Nothing crashes; every sample given out is uploadable and
// inside the bounds of a fresh reading; and what a flush wrote reads back the same, with no
// damage found.
//
// The first input byte steers: bit 0 puts every CRC right (so mutated bodies reach the sample
// parser instead of stopping at the CRC), bit 1 confirms another flight than the newest sample's,
// bits 2-3 how many samples are appended. The rest is the file.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/service_wire.h"
#include "corvane_skyloom/sim.h"
#include "corvane_skyloom/telemetry_journal.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using corvane_skyloom::TelemetryJournal;
using corvane_skyloom::sim::Sample;
using skyloom_fuzz::require;

std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Rewrites the header's and every record's CRC as the journal computes them.
void put_crcs_right(std::string& file) {
  if (file.size() < TelemetryJournal::HEADER_BYTES) return;
  put_u32(file, 12, corvane_skyloom::crc32(std::string_view(file).substr(0, 12)));
  std::size_t at = TelemetryJournal::HEADER_BYTES;
  while (file.size() - at >= TelemetryJournal::RECORD_HEAD_BYTES) {
    const std::uint32_t length = get_u32(file, at);
    if (length == 0 || length > TelemetryJournal::MAX_BODY_BYTES ||
        file.size() - at - TelemetryJournal::RECORD_HEAD_BYTES < length) {
      return;
    }
    const std::string_view body =
        std::string_view(file).substr(at + TelemetryJournal::RECORD_HEAD_BYTES, length);
    put_u32(file, at + 12,
            corvane_skyloom::crc32(body,
                                   corvane_skyloom::crc32(std::string_view(file).substr(at, 12))));
    at += TelemetryJournal::RECORD_HEAD_BYTES + length;
  }
}

Sample appended(int n) {
  Sample s;
  s.lat = 47.26 + n * 1e-4;
  s.lon = 11.34;
  s.altitude_ft = 1900 - n;
  s.vs_fpm = -640;
  s.on_ground = n == 3;
  if (n == 3) s.vs_airborne = std::vector<int>{-300, -220, -180};
  s.aircraft_title = "Cessna 172 \xC3\xA9";
  s.phase = n == 3 ? "ground" : "descent";
  s.recorded_at = "2026-12-15T10:00:0" + std::to_string(n) + ".500000Z";
  return s;
}

// A sample given out is one the service accepts.
void check_uploadable(const TelemetryJournal::Entry& entry) {
  require(corvane_skyloom::sim::within_bounds(entry.sample) == entry.sample,
          "a sample came back outside the bounds of a reading", entry.sample.recorded_at);
  try {
    (void)corvane_skyloom::wire::sample_json(entry.sample).dump();  // strict: bad UTF-8 throws
  } catch (const std::exception& error) {
    skyloom_fuzz::fail("a sample given out is not valid JSON text", error.what());
  }
}

bool same(const std::vector<TelemetryJournal::Entry>& a,
          const std::vector<TelemetryJournal::Entry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].seq != b[i].seq || a[i].flight_id != b[i].flight_id || !(a[i].sample == b[i].sample))
      return false;
  }
  return true;
}

constexpr std::size_t ALL = 1'000'000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  skyloom_fuzz::CapturedLog::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t steer = bytes[0];
  std::string file(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (steer & 1) put_crcs_right(file);

  const fs::path folder = fs::path(skyloom_fuzz::private_data_folder()) / "journal";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  const fs::path path = folder / TelemetryJournal::FILE_NAME;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }

  std::string flight = "5e0c7a2b-fuzz-4000-8000-00000000f001";
  std::vector<TelemetryJournal::Entry> written;
  {
    TelemetryJournal journal(path);
    const std::size_t awaiting = journal.awaiting();
    const std::optional<std::string> newest = journal.awaiting_flight();
    require(newest.has_value() == (awaiting > 0), "a waiting sample without its flight");
    if (newest && !(steer & 2)) flight = *newest;
    journal.confirm_flight(flight);
    for (const auto& entry : journal.oldest(0, ALL)) {
      require(entry.flight_id == flight, "a sample of another flight given out");
      check_uploadable(entry);
    }
    for (int n = 0; n < ((steer >> 2) & 3); ++n)
      journal.append(flight, appended(n));
    if (!journal.flush()) {
      skyloom_fuzz::CapturedLog::instance().take();
      return 0;
    }
    written = journal.oldest(0, ALL);
  }
  skyloom_fuzz::CapturedLog::instance().take();

  // The next run finds exactly what the flush wrote, undamaged.
  TelemetryJournal next(path);
  require(next.awaiting() == written.size(), "the next run finds another number of samples");
  if (!written.empty()) {
    require(next.awaiting_flight() == flight, "the next run finds another flight");
  }
  next.confirm_flight(flight);
  require(same(next.oldest(0, ALL), written), "what the flush wrote reads back differently");
  for (const std::string& line : skyloom_fuzz::CapturedLog::instance().take()) {
    require(line.find("damaged") == std::string::npos && line.find("torn") == std::string::npos,
            "the file a flush wrote has damage", line);
  }
  return 0;
}
