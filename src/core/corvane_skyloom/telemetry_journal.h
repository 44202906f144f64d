// Telemetry waiting for the service, kept on disk so that an exit, a crash, the end of the Windows
// session or a long outage loses none of it.
//
//   TelemetryJournal journal(config::data_dir() / TelemetryJournal::FILE_NAME);
//   const std::uint64_t seq = journal.append(flight_id, sample);  // buffered in memory
//   journal.flush();                                              // on the disk now
//   journal.settle(seq, seq);                                     // sent: no longer kept
//
// File: a 16-byte header ("SKYLOOMJ", version, CRC-32 of the eight bytes before it), then records
// of a 16-byte head (body length, sequence number, CRC-32 of length, sequence and body) and a
// body whose first byte says what it holds: a sample with the id of the flight it was recorded
// for, or a sent mark (a range of sequence numbers that need not be sent any more). All numbers
// are little-endian. A damaged record is dropped on its own; a torn or unreadable tail is dropped
// from its first bad record on, and the records before it stay. A file that cannot be read at
// all, or that another version wrote, is never overwritten: it is kept aside beside the journal
// (".unreadable", ".v{version}"), or, when it cannot be moved, left as it is for the whole run
// while queued samples wait in memory only.
//
// Every operation is safe from any thread; the file is read the first time one is called.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/sim.h"

namespace corvane_skyloom {

// CRC-32 as in zlib and PNG (reflected polynomial 0xEDB88320): "123456789" gives 0xCBF43926.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

class TelemetryJournal {
 public:
  static constexpr std::string_view FILE_NAME = "telemetry.journal";
  static constexpr std::string_view MAGIC = "SKYLOOMJ";
  static constexpr std::uint32_t VERSION = 1;
  static constexpr std::size_t HEADER_BYTES = 16;
  static constexpr std::size_t RECORD_HEAD_BYTES = 16;
  // No body of ours comes near this; a longer length field marks a damaged record.
  static constexpr std::uint32_t MAX_BODY_BYTES = 16 * 1024;
  // No run comes near this many records (a sample a second for 146 billion years); a larger
  // sequence number marks a damaged record, and the numbers that follow it never wrap.
  static constexpr std::uint64_t MAX_SEQUENCE = 1ull << 62;
  // 80 MiB (83,886,080 bytes): 48 hours of one sample a second at up to 485 bytes a record. The
  // largest sample (a full 40-value trace, a 120-character title) takes 427 bytes, one in cruise
  // 170 (bench_journal prints both), so the bound holds about 5.7 days of cruise.
  static constexpr std::uint64_t MAX_BYTES = 80ull * 1024 * 1024;
  // A file larger than this whose unsent samples fill less than half of it is written afresh.
  static constexpr std::uint64_t COMPACT_ABOVE_BYTES = 4ull * 1024 * 1024;

  struct Entry {
    std::uint64_t seq = 0;
    std::string flight_id;
    sim::Sample sample;
  };

  // What confirm_flight did with the samples kept from an earlier run.
  struct Confirmed {
    std::size_t kept = 0;
    std::size_t dropped = 0;
  };

  // Reads the whole file, at most `limit` bytes; throws when it cannot.
  using ReadFile = std::function<std::string(const std::filesystem::path&, std::uint64_t limit)>;

  // `read_file` defaults to reading the file from the disk.
  explicit TelemetryJournal(std::filesystem::path path, std::uint64_t max_bytes = MAX_BYTES,
                            ReadFile read_file = {});
  TelemetryJournal(const TelemetryJournal&) = delete;
  TelemetryJournal& operator=(const TelemetryJournal&) = delete;

  // Adds the sample to the buffer and returns its sequence number; flush puts it on the disk.
  std::uint64_t append(std::string_view flight_id, const sim::Sample& sample);
  // Adds a sample that waits for confirm_flight like those of an earlier run (recorded for
  // awaiting_flight() while the service could not be reached). Only while every kept sample
  // waits; otherwise nothing is added and the answer is 0.
  std::uint64_t append_awaiting(std::string_view flight_id, const sim::Sample& sample);
  // The samples numbered first to last (inclusive) were delivered, or dropped on purpose.
  void settle(std::uint64_t first, std::uint64_t last);
  // Drops every sample; the file keeps only its header.
  void clear();

  // Writes what the buffer holds (or rewrites the file when compaction, the bound or an earlier
  // failure calls for it) and forces it to the disk. False when the file cannot be written: one
  // WARNING, the buffered samples are no longer kept, and `problem` says why until a later flush
  // succeeds.
  bool flush();
  // What is wrong with the journal, as the diagnostics report says it: "cannot be written (...)
  // — telemetry waits in memory only" while flushes fail, and for the whole run what happened to
  // a file that could not be read at the start. Absent when all is well.
  std::optional<std::string> problem();

  // The oldest kept samples numbered below `before` (all of them when it is 0), at most `limit`,
  // oldest first; samples of an earlier run wait for confirm_flight and are not given out.
  std::vector<Entry> oldest(std::uint64_t before, std::size_t limit);
  // How many samples oldest would give out without a limit.
  std::size_t count_before(std::uint64_t before);

  // The service named the active flight (or none): the samples an earlier run kept for that flight
  // are given out from now on, those of any other flight are dropped.
  Confirmed confirm_flight(const std::optional<std::string>& flight_id);
  // Samples of an earlier run waiting for confirm_flight.
  std::size_t awaiting();
  // The flight the newest waiting sample was recorded for: the one the last run was recording
  // for. Absent when nothing waits.
  std::optional<std::string> awaiting_flight();
  // Drops every sample that oldest gives out (those not waiting for confirm_flight), as sent;
  // returns how many.
  std::size_t drop_given_out();

  // The file's size with what the buffer holds.
  std::uint64_t size_bytes();
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Slot {
    std::uint64_t seq = 0;
    std::uint64_t offset = 0;  // in the file, counting the buffer as written after it
    std::uint32_t bytes = 0;   // head and body
    std::uint32_t flight = 0;  // into flights_
  };

  void load();
  void start_fresh(std::string_view why);
  // The file at the path must not be overwritten: moved to the path plus `suffix`, or left alone.
  void keep_aside(std::string_view suffix, const std::string& why);
  std::uint64_t next_record(char kind, std::string_view body);
  std::uint64_t append_locked(std::string_view flight_id, const sim::Sample& sample);
  void settle_locked(std::uint64_t first, std::uint64_t last);
  std::uint32_t flight_index(std::string_view flight_id);
  bool flush_locked();
  void rewrite();
  std::optional<Entry> read_slot(const Slot& slot, std::ifstream& file);
  void forget_unflushed();
  void enforce_bound();
  std::uint64_t live_bytes() const;

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  ReadFile read_file_;

  std::mutex lock_;
  bool loaded_ = false;
  std::deque<Slot> slots_;    // kept samples, by sequence number
  std::size_t awaiting_ = 0;  // the first slots, loaded from the file, not yet confirmed
  std::vector<std::string> flights_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t flushed_bytes_ = 0;       // the file's size as this object wrote or read it
  std::string buffer_;                    // records not yet written, logically after the file
  bool rewrite_due_ = false;              // the file must be written whole at the next flush
  std::optional<std::string> problem_;    // why the last flush failed
  std::optional<std::string> set_aside_;  // what became of a file found unusable at the start
  bool left_alone_ = false;               // that file is still at the path: nothing is written
};

// The program's journal, telemetry.journal in the data folder; nothing (queued samples then wait in
// memory only, with a WARNING) when that folder cannot be made.
std::shared_ptr<TelemetryJournal> journal_in_data_folder();

}  // namespace corvane_skyloom
