// The logbook: every landing's report and chart frames, kept in the data folder so that any one
// can be listed, reopened in its landing window or exported to a spreadsheet.
//
//   const auto book = logbook::logbook_in_data_folder();  // null when the folder cannot be made
//   book->append(logbook::make_entry(now_unix_s, title, arrival_icao, report, frames));
//   for (const logbook::Entry& entry : book->entries()) list(entry);  // oldest first
//   logbook::export_csv(book->entries(), chosen_path);
//
// File: a 16-byte header ("SKYLOOML", version, CRC-32 of the eight bytes before it), then one
// record per landing: a 12-byte head (the marker "LBE1", body length, CRC-32 of length and body)
// and the body. Numbers are little-endian. Appending writes one record and forces it to the disk
// (platform::append_to_file); trimming to the bound and dropping damage rewrite the whole file
// through a temporary one moved into place (platform::write_private_file). So a crash leaves
// either the earlier file or the earlier file with a torn last record, and a torn or damaged
// record costs only itself: reading finds the next record by its marker. A file another version
// wrote, or whose header is damaged, is kept aside (".v{version}", ".damaged") and never
// overwritten; a file that cannot be read is left alone and nothing is written.
//
// At most MAX_ENTRIES landings (the oldest go first); one takes at most MAX_RECORD_BYTES (a full
// chart, the longest title, 16 bounces), about 3.6 KB in practice (4,262 at most), so the file
// stays under 4.3 MB. Every operation is safe from any thread; each reads the file afresh, so
// nothing is held in memory between them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/landing_view.h"
#include "corvane_skyloom/touchdown_report.h"

namespace corvane_skyloom::logbook {

struct Entry {
  std::int64_t landed_at_unix_s = 0;  // UTC
  std::string aircraft;               // the simulator's aircraft title
  std::string arrival;                // the active flight's arrival airport; empty when unknown
  landing::Report report;
  std::vector<landing_view::ChartFrame> frames;  // what the landing window's charts draw
  bool operator==(const Entry&) const = default;
};

inline constexpr std::size_t MAX_AIRCRAFT_BYTES = 256;
inline constexpr std::size_t MAX_ARRIVAL_BYTES = 16;
inline constexpr std::size_t MAX_BOUNCES = 16;

// The entry for a landing: texts clipped, the chart frames chosen from `frames`.
Entry make_entry(std::int64_t landed_at_unix_s, std::string_view aircraft, std::string_view arrival,
                 const landing::Report& report, std::span<const landing::Frame> frames);

// The entry as the logbook keeps it, and reads it back: texts made valid UTF-8 and clipped,
// figures that are not finite numbers left out (times made 0), at most MAX_BOUNCES bounces and
// MAX_CHART_FRAMES frames, frames with values that are not finite numbers dropped.
Entry stored_form(Entry entry);

// "2026-12-18 06:23 UTC".
std::string date_text(std::int64_t unix_s);

class Logbook {
 public:
  static constexpr std::string_view FILE_NAME = "landings.logbook";
  static constexpr std::string_view MAGIC = "SKYLOOML";
  static constexpr std::string_view RECORD_MARKER = "LBE1";
  static constexpr std::uint32_t VERSION = 1;
  static constexpr std::size_t HEADER_BYTES = 16;
  static constexpr std::size_t RECORD_HEAD_BYTES = 12;
  static constexpr std::size_t MAX_ENTRIES = 1000;
  // The largest body: time, two texts, the figures, the bounces and a full chart.
  static constexpr std::size_t MAX_BODY_BYTES =
      8 + (2 + MAX_AIRCRAFT_BYTES) + (2 + MAX_ARRIVAL_BYTES) + 1 + 2 + 4 + 3 * 8 + 10 * 8 + 1 +
      (1 + MAX_BOUNCES * 25) + (2 + landing_view::MAX_CHART_FRAMES * 17);
  static constexpr std::size_t MAX_RECORD_BYTES = RECORD_HEAD_BYTES + MAX_BODY_BYTES;

  // Reads the file, at most `limit` bytes of it (the default reads the header and the newest
  // records of a longer one); throws when it cannot.
  using ReadFile = std::function<std::string(const std::filesystem::path&, std::uint64_t limit)>;

  // `read_file` defaults to reading the file from the disk.
  explicit Logbook(std::filesystem::path path, std::size_t max_entries = MAX_ENTRIES,
                   ReadFile read_file = {});

  // The landings kept, oldest first (each in its stored form); none when the file cannot be read.
  std::vector<Entry> entries();
  // Keeps `entry` (in its stored form), dropping the oldest beyond the bound; on the disk when
  // this returns true. False, with one WARNING and `problem` saying why, when it cannot be.
  bool append(const Entry& entry);
  // As append, except that an entry of the newest landing (the same time and aircraft) replaces
  // it: a landing is kept at once and told again when the service's verdict on it came later.
  bool keep(const Entry& entry);
  // Why the last read or append failed, or what became of a file found unusable; absent when all
  // is well.
  std::optional<std::string> problem();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Loaded;
  Loaded load();
  void keep_aside(Loaded& loaded, std::string_view suffix, const std::string& why);
  bool write(const Entry& entry, bool replace_same_landing);

  std::filesystem::path path_;
  std::size_t max_entries_;
  ReadFile read_file_;
  std::mutex lock_;
  std::optional<std::string> problem_;
};

// The logbook window's line for an entry: "2026-12-11 14:40 UTC · Cessna 172 · EGLL · -142 fpm ·
// 1.32 G · 1 bounce"; "—" for an aircraft or arrival not known, parts not measured left out, and
// "no contact" for a go-around.
std::string list_text(const Entry& entry);
// The newest `max_rows` entries' indexes into `entries`, newest first.
std::vector<std::size_t> newest_first(std::span<const Entry> entries, std::size_t max_rows);
// Above the list: "No landings yet", "1 landing", "12 landings", "The newest 50 of 1000 landings".
std::string list_heading(std::size_t shown, std::size_t total);

// The CSV export: a header row, one row per entry, RFC 4180 (fields quoted when they hold a comma,
// a quote or a line break, quotes doubled, CRLF line ends), UTF-8 with a byte-order mark so that
// spreadsheets read it as UTF-8. Texts that a spreadsheet would take for a formula (starting with
// "=", "+", "-", "@", a tab or a carriage return) are written with a leading "'".
std::string csv_text(std::span<const Entry> entries);
// Writes csv_text to `path` (replaced whole); throws std::filesystem::filesystem_error.
void export_csv(std::span<const Entry> entries, const std::filesystem::path& path);

// The program's logbook, landings.logbook in the data folder; nothing (with a WARNING) when that
// folder cannot be made.
std::shared_ptr<Logbook> logbook_in_data_folder();

}  // namespace corvane_skyloom::logbook
