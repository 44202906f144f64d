// The logbook over any bytes as the file a last run left: read it, append a landing, and read it
// again as the next run would. Nothing crashes; every entry read is in its stored form; the
// landings read before the append are all still there after it (the oldest dropped only for the
// bound), in order, followed by the appended one exactly as it was given; and the file the append
// wrote holds no damage.
//
// The first input byte steers: bit 0 puts every record's CRC right (so mutated bodies reach the
// entry parser instead of stopping at the CRC), bits 1-2 pick the bound (1, 2, 3 or 1000
// landings). The rest is the file.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane_skyloom/logbook.h"
#include "corvane_skyloom/telemetry_journal.h"  // crc32
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using corvane_skyloom::logbook::Entry;
using corvane_skyloom::logbook::Logbook;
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

// Rewrites the header's CRC and that of every record found at a marker, as the logbook computes
// them.
void put_crcs_right(std::string& file) {
  using corvane_skyloom::crc32;
  if (file.size() < Logbook::HEADER_BYTES) return;
  put_u32(file, 12, crc32(std::string_view(file).substr(0, 12)));
  std::size_t at = Logbook::HEADER_BYTES;
  while (file.size() - at >= Logbook::RECORD_HEAD_BYTES) {
    if (std::string_view(file).substr(at, 4) != Logbook::RECORD_MARKER) return;
    const std::uint32_t length = get_u32(file, at + 4);
    if (length == 0 || length > Logbook::MAX_BODY_BYTES ||
        file.size() - at - Logbook::RECORD_HEAD_BYTES < length) {
      return;
    }
    const std::string_view body =
        std::string_view(file).substr(at + Logbook::RECORD_HEAD_BYTES, length);
    put_u32(file, at + 8, crc32(body, crc32(std::string_view(file).substr(at + 4, 4))));
    at += Logbook::RECORD_HEAD_BYTES + length;
  }
}

Entry appended() {
  namespace landing = corvane_skyloom::landing;
  Entry e;
  e.landed_at_unix_s = 1'797'000'000;
  e.aircraft = "Airbus A320neo \xC3\xA9";
  e.arrival = "LFPG";
  e.report.outcome = landing::Outcome::landed;
  e.report.verified_rate_fpm = -142;
  e.report.contact_s = 812.25;
  e.report.contact_gap_s = 1.0 / 60;
  e.report.peak_g = 1.32;
  e.report.sink_rate_fpm = -150.5;
  e.report.crosswind_kt = 8;
  e.report.crosswind_from = landing::Side::left;
  e.report.bounces = {{812.5, 813.1, 2.5}, {814.0, std::nullopt, 1.5}};
  for (int i = 0; i < 30; ++i) {
    e.frames.push_back({static_cast<float>(i - 15) * 0.5f, -600.0f + i * 20, 30.0f - i,
                        1.0f + (i == 16 ? 0.3f : 0.0f), i >= 15});
  }
  return corvane_skyloom::logbook::stored_form(e);
}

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
  static constexpr std::size_t BOUNDS[] = {1, 2, 3, Logbook::MAX_ENTRIES};
  const std::size_t bound = BOUNDS[(steer >> 1) & 3];

  const fs::path folder = fs::path(skyloom_fuzz::private_data_folder()) / "logbook";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
  const fs::path path = folder / Logbook::FILE_NAME;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }

  const Entry added = appended();
  std::vector<Entry> before;
  {
    Logbook book(path, bound);
    before = book.entries();
    require(before.size() <= bound, "more landings read than the bound");
    for (const Entry& entry : before)
      require(corvane_skyloom::logbook::stored_form(entry) == entry,
              "a landing read is not in its stored form", entry.aircraft);
    require(book.append(added), "a landing could not be appended");
  }
  skyloom_fuzz::CapturedLog::instance().take();

  const std::vector<Entry> after = Logbook(path, bound).entries();
  require(!after.empty() && after.back() == added, "the appended landing reads back differently");
  const std::size_t kept = std::min(before.size(), bound - 1);
  require(after.size() == kept + 1, "the next run finds another number of landings");
  for (std::size_t i = 0; i < kept; ++i) {
    require(after[i] == before[before.size() - kept + i], "an earlier landing was lost or changed");
  }
  for (const std::string& line : skyloom_fuzz::CapturedLog::instance().take()) {
    require(
        line.find("damaged") == std::string::npos && line.find("kept aside") == std::string::npos,
        "the file the append wrote has damage", line);
  }
  return 0;
}
