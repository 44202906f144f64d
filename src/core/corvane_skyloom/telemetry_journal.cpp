/*
 * Keeps unsent telemetry samples in a file of checksummed records so that they outlive the
 * process. append frames a sample into buffer_ and lists it in slots_, flush writes the buffer
 * out, oldest reads samples back, and settle unlists them and adds a mark for the next load. Slot
 * offsets run through the file and on into buffer_, with flushed_bytes_ as the border. Samples
 * found by load are the first awaiting_ slots, which oldest withholds until confirm_flight. These
 * calls take lock_ and run load first, which does its work once.
 */
#include "corvane_skyloom/telemetry_journal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <system_error>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/private_file.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom {

namespace {

// Entry n is the CRC-32 remainder of the single byte n, worked out bit by bit from the low end.
// For n = 128 seven shifts bring the set bit down to 1, and the eighth step leaves 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> CRC_TABLE = make_crc_table();

constexpr char KIND_SAMPLE = 'S';
constexpr char KIND_SENT = 'D';

// Numbers are stored low byte first whatever the host's byte order, so 0x1234 becomes 34 12.
// get_le reads them back the same way.
void put_u16(std::string& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The cut is made in bytes, not characters. max must stay within 65535, or the two-byte length
// would no longer match the text that follows it.
void put_text(std::string& out, std::string_view text, std::size_t max) {
  text = text.substr(0, max);
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
}

// Does no bounds check: the caller makes sure that at + width lies within bytes. The cast to
// unsigned char keeps a byte such as 0xFF from being sign-extended over the higher bytes.
std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// Reads a body front to back; any read past its end marks it broken.
class BodyReader {
 public:
  explicit BodyReader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == bytes_.size(); }
  // Returns 0 once the body has run out, which looks like a real zero, so a caller must ask ok()
  // before using what it read.
  std::uint64_t number(int width) {
    if (!take(static_cast<std::size_t>(width))) return 0;
    return get_le(bytes_, at_ - width, width);
  }
  std::string text() {
    const auto size = static_cast<std::size_t>(number(2));
    if (!take(size)) return {};
    return std::string(bytes_.substr(at_ - size, size));
  }

 private:
  // ok_ never turns true again, so get_sample can read all its fields in a row and check once at
  // the end. at_ never passes the end, which keeps the subtraction from wrapping around.
  bool take(std::size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Which optional fields a sample record carries, one bit each.
enum Field : std::uint16_t {
  // These bit positions are part of the file format. Moving one would make records already on disk
  // read as other fields, unless VERSION changes too.
  LAT = 1 << 0,
  LON = 1 << 1,
  ALTITUDE = 1 << 2,
  IAS = 1 << 3,
  GS = 1 << 4,
  VS = 1 << 5,
  HEADING = 1 << 6,
  ON_GROUND = 1 << 7,
  // Carries the value while ON_GROUND says that there is one: an on_ground of false sets only bit
  // 7 (0x80), true sets bits 7 and 8 (0x180), and an absent one sets neither.
  ON_GROUND_TRUE = 1 << 8,
  TITLE = 1 << 9,
  ENGINES_RUNNING = 1 << 10,
  ENGINE_COUNT = 1 << 11,
  TRACE = 1 << 12,
  SIM_CONNECTED = 1 << 13,
  HEIGHT = 1 << 14,
};

// With both caps a sample body takes at most 8253 bytes: four texts of 1026, 2 for the flags, 16
// for the position, 32 for eight integers, 4098 for the trace and 1 for the kind. When raising a
// cap, keep that sum within MAX_BODY_BYTES, since parse_record takes a longer record for a torn
// tail.
constexpr std::size_t MAX_TEXT_BYTES = 1024;
constexpr std::size_t MAX_TRACE_VALUES = 1024;

// The fields carry no names or tags, so get_sample must read them in exactly this order, with the
// height last, after the two closing texts.
void put_sample(std::string& out, std::string_view flight_id, const sim::Sample& s) {
  std::uint16_t fields = 0;
  const auto flag = [&fields](bool present, Field bit) {
    if (present) fields |= bit;
  };
  flag(s.lat.has_value(), LAT);
  flag(s.lon.has_value(), LON);
  flag(s.altitude_ft.has_value(), ALTITUDE);
  flag(s.ias_kt.has_value(), IAS);
  flag(s.gs_kt.has_value(), GS);
  flag(s.vs_fpm.has_value(), VS);
  flag(s.heading_deg.has_value(), HEADING);
  flag(s.on_ground.has_value(), ON_GROUND);
  flag(s.on_ground.value_or(false), ON_GROUND_TRUE);
  flag(s.aircraft_title.has_value(), TITLE);
  flag(s.engines_running.has_value(), ENGINES_RUNNING);
  flag(s.engine_count.has_value(), ENGINE_COUNT);
  flag(s.vs_airborne.has_value(), TRACE);
  flag(s.sim_connected, SIM_CONNECTED);
  flag(s.height_above_ground_ft.has_value(), HEIGHT);

  put_text(out, flight_id, MAX_TEXT_BYTES);
  put_u16(out, fields);
  if (s.lat) put_u64(out, std::bit_cast<std::uint64_t>(*s.lat));
  if (s.lon) put_u64(out, std::bit_cast<std::uint64_t>(*s.lon));
  // Negative values go through the unsigned cast as two's complement: -700 is stored as
  // 0xFFFFFD44, and get_sample casts it back through int32_t.
  for (const auto& value : {s.altitude_ft, s.ias_kt, s.gs_kt, s.vs_fpm, s.heading_deg}) {
    if (value) put_u32(out, static_cast<std::uint32_t>(*value));
  }
  if (s.aircraft_title) put_text(out, *s.aircraft_title, MAX_TEXT_BYTES);
  if (s.engines_running) put_u32(out, static_cast<std::uint32_t>(*s.engines_running));
  if (s.engine_count) put_u32(out, static_cast<std::uint32_t>(*s.engine_count));
  if (s.vs_airborne) {
    const std::size_t count = std::min(s.vs_airborne->size(), MAX_TRACE_VALUES);
    put_u16(out, static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i)
      put_u32(out, static_cast<std::uint32_t>((*s.vs_airborne)[i]));
  }
  put_text(out, s.phase, MAX_TEXT_BYTES);
  put_text(out, s.recorded_at, MAX_TEXT_BYTES);
  if (s.height_above_ground_ft) put_u32(out, static_cast<std::uint32_t>(*s.height_above_ground_ft));
}

// Takes the payload without its kind byte and returns nothing unless the fields use it up exactly.
// Leftover bytes mean that the flags and the data disagree, even when the CRC matched.
std::optional<TelemetryJournal::Entry> get_sample(std::string_view body) {
  BodyReader in(body);
  TelemetryJournal::Entry entry;
  entry.flight_id = in.text();
  const auto fields = static_cast<std::uint16_t>(in.number(2));
  sim::Sample& s = entry.sample;
  const auto int_field = [&](Field bit, std::optional<int>& value) {
    if (fields & bit) value = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.number(4)));
  };
  if (fields & LAT) s.lat = std::bit_cast<double>(in.number(8));
  if (fields & LON) s.lon = std::bit_cast<double>(in.number(8));
  int_field(ALTITUDE, s.altitude_ft);
  int_field(IAS, s.ias_kt);
  int_field(GS, s.gs_kt);
  int_field(VS, s.vs_fpm);
  int_field(HEADING, s.heading_deg);
  if (fields & ON_GROUND) s.on_ground = (fields & ON_GROUND_TRUE) != 0;
  if (fields & TITLE) s.aircraft_title = in.text();
  int_field(ENGINES_RUNNING, s.engines_running);
  int_field(ENGINE_COUNT, s.engine_count);
  if (fields & TRACE) {
    const auto count = static_cast<std::size_t>(in.number(2));
    std::vector<int> trace;
    // The ok() test ends the loop at the first missing value, so a wrong count cannot fill the
    // trace with up to 65535 zeros.
    for (std::size_t i = 0; i < count && in.ok(); ++i)
      trace.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(in.number(4))));
    s.vs_airborne = std::move(trace);
  }
  s.sim_connected = (fields & SIM_CONNECTED) != 0;
  s.phase = in.text();
  s.recorded_at = in.text();
  int_field(HEIGHT, s.height_above_ground_ft);
  if (!in.ok() || !in.done()) return std::nullopt;
  // A time stamp that is not text cannot be uploaded; nothing else in a record can be worse than
  // out of bounds, and the bounds are those of a fresh reading.
  if (!text::is_valid_utf8(s.recorded_at)) return std::nullopt;
  s = sim::within_bounds(std::move(s));
  return entry;
}

// Magic text, version, then a CRC over those first 12 bytes. load checks the CRC before it looks
// at the version, so a damaged version number is not taken for another program's file.
std::string header_bytes() {
  std::string out(TelemetryJournal::MAGIC);
  put_u32(out, TelemetryJournal::VERSION);
  put_u32(out, crc32(out));
  return out;
}

// The CRC of a record covers its length, its sequence number and its body.
std::uint32_t record_crc(std::string_view head_without_crc, std::string_view body) {
  return crc32(body, crc32(head_without_crc));
}

// Lays out length (4 bytes), sequence number (8), CRC (4) and body. The CRC has to be computed
// while out holds just the first 12 bytes, the same span that parse_record checks. The length
// counts the kind byte too, so it is never 0.
std::string frame(std::uint64_t seq, char kind, std::string_view payload) {
  std::string body(1, kind);
  body.append(payload);
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  put_u64(out, seq);
  put_u32(out, record_crc(out, body));
  out.append(body);
  return out;
}

// A parsed record: its sequence number and body, or why it is not one.
enum class Check { ok, damaged, torn };
// damaged means that the CRC is wrong but the length is plausible, so the scan can step over the
// record by bytes. torn means that no next record can be located, and bytes stays 0.
struct Parsed {
  Check check = Check::torn;
  std::uint64_t seq = 0;
  std::uint32_t bytes = 0;
  std::string_view body;
};

// at must not lie past the end of data, or the unsigned subtraction wraps around. A length of 20
// gives 36 bytes in all with the 16-byte head. The body is a view into data and lives no longer
// than it. As a length of 0 is refused, body[0] exists in an ok record.
Parsed parse_record(std::string_view data, std::size_t at) {
  Parsed parsed;
  if (data.size() - at < TelemetryJournal::RECORD_HEAD_BYTES) return parsed;
  const auto length = static_cast<std::uint32_t>(get_le(data, at, 4));
  if (length == 0 || length > TelemetryJournal::MAX_BODY_BYTES ||
      data.size() - at - TelemetryJournal::RECORD_HEAD_BYTES < length) {
    return parsed;
  }
  parsed.seq = get_le(data, at + 4, 8);
  parsed.bytes = static_cast<std::uint32_t>(TelemetryJournal::RECORD_HEAD_BYTES + length);
  parsed.body = data.substr(at + TelemetryJournal::RECORD_HEAD_BYTES, length);
  const auto stored_crc = static_cast<std::uint32_t>(get_le(data, at + 12, 4));
  parsed.check =
      record_crc(data.substr(at, 12), parsed.body) == stored_crc ? Check::ok : Check::damaged;
  return parsed;
}

// limit is tested between chunks of 65536 bytes, so the result can run past it: a limit of 100000
// can return 131072 bytes. Callers must not take the size of the result for a hard bound.
std::string read_whole(const std::filesystem::path& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open file", path,
                                            std::make_error_code(std::errc::permission_denied));
  }
  std::string data;
  char chunk[1 << 16];
  while (in && data.size() < limit) {
    in.read(chunk, sizeof chunk);
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    throw std::filesystem::filesystem_error("cannot read file", path,
                                            std::make_error_code(std::errc::io_error));
  }
  return data;
}

}  // namespace

// The inversion on entry undoes the one on exit, so a CRC can be continued: crc32(b, crc32(a))
// equals the CRC of a followed by b. record_crc relies on this to avoid joining head and body.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  crc = ~crc;
  for (const char c : bytes)
    crc = CRC_TABLE[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The file is not touched here but at the first call that runs load. An empty read_file selects
// read_whole.
TelemetryJournal::TelemetryJournal(std::filesystem::path path, std::uint64_t max_bytes,
                                   ReadFile read_file)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      read_file_(read_file ? std::move(read_file) : ReadFile(read_whole)) {}

// Changes memory only: the file on disk stays until the next flush, which rewrites it because of
// rewrite_due_. With flushed_bytes_ at 0, every new slot counts as lying in buffer_.
void TelemetryJournal::start_fresh(std::string_view why) {
  if (!why.empty()) {
    get_logger().warning("Telemetry journal %s %s; starting a new one", path_.string(), why);
  }
  slots_.clear();
  awaiting_ = 0;
  flushed_bytes_ = 0;
  rewrite_due_ = true;
}

// Used where the file may still be of use to someone. If the rename fails, left_alone_ stops
// flush_locked from writing for the rest of the run, so the file is never replaced.
void TelemetryJournal::keep_aside(std::string_view suffix, const std::string& why) {
  std::filesystem::path aside = path_;
  aside += std::string(suffix);
  std::error_code failed;
  std::filesystem::rename(path_, aside, failed);
  if (!failed) {
    const std::string name = aside.filename().string();
    get_logger().warning("Telemetry journal %s %s; kept aside as %s, starting a new one",
                         path_.string(), why, name);
    set_aside_ = why + "; kept aside as " + name;
  } else {
    // Replacing it would lose what it holds: this run writes no journal at all.
    get_logger().warning(
        "Telemetry journal %s %s and cannot be moved aside (%s); it is left as it is and "
        "telemetry waits in memory only",
        path_.string(), why, failed.message());
    set_aside_ = why + " and is left as it is";
    left_alone_ = true;
  }
  start_fresh("");
}

// Must be called with lock_ held. For records S1, S2, S3 and a sent mark 4 covering 1 to 2, it
// leaves one slot (3), awaiting_ 1 and next_seq_ 5.
void TelemetryJournal::load() {
  if (loaded_) return;
  loaded_ = true;
  rewrite_due_ = false;
  // A rewrite that a crash interrupted leaves its temporary file beside the journal.
  platform::remove_leftover_temporaries(path_);
  std::error_code unknown;
  const bool present = std::filesystem::exists(path_, unknown);
  if (unknown) {
    keep_aside(".unreadable", "cannot be read (" + unknown.message() + ")");
    return;
  }
  if (!present) {
    start_fresh("");
    return;
  }
  std::string data;
  // A file far beyond the bound is read up to a little past it; the rest is a torn tail.
  const std::uint64_t read_limit = max_bytes_ + 2 * (RECORD_HEAD_BYTES + MAX_BODY_BYTES);
  try {
    data = read_file_(path_, read_limit);
  } catch (const std::exception& error) {
    // Held by another program or refused: what it holds may still be good.
    keep_aside(".unreadable", std::string("cannot be read (") + error.what() + ")");
    return;
  }
  if (data.empty()) {
    start_fresh("");
    return;
  }
  if (data.size() < HEADER_BYTES || data.substr(0, MAGIC.size()) != MAGIC ||
      get_le(data, 12, 4) != crc32(std::string_view(data).substr(0, 12))) {
    start_fresh("has no valid header");
    return;
  }
  const auto version = static_cast<std::uint32_t>(get_le(data, 8, 4));
  if (version != VERSION) {
    // A newer program's journal is kept aside for it, not overwritten.
    keep_aside(".v" + std::to_string(version),
               "was written by another version (" + std::to_string(version) + ")");
    return;
  }

  std::size_t damaged = 0;
  std::uint64_t last_seq = 0;
  std::size_t at = HEADER_BYTES;
  std::size_t settled_records = 0;
  while (at < data.size()) {
    const Parsed record = parse_record(data, at);
    if (record.check == Check::torn) break;
    const std::size_t here = at;
    at += record.bytes;
    // Numbers must rise strictly, because the binary searches over slots_ depend on that order.
    // Starting from 0 also rules out sequence number 0, which append_awaiting returns for a
    // refusal and oldest takes as no limit.
    if (record.check == Check::damaged || record.seq <= last_seq || record.seq > MAX_SEQUENCE) {
      ++damaged;
      continue;
    }
    // Set before the body is decoded, so that a sample that turns out to be unusable still uses up
    // its number and next_seq_ goes past it.
    last_seq = record.seq;
    if (record.body[0] == KIND_SAMPLE) {
      const auto entry = get_sample(record.body.substr(1));
      if (!entry) {
        ++damaged;
        continue;
      }
      slots_.push_back({record.seq, here, record.bytes, flight_index(entry->flight_id)});
    } else if (record.body[0] == KIND_SENT && record.body.size() == 17) {
      const std::uint64_t first = get_le(record.body, 1, 8);
      const std::uint64_t last = get_le(record.body, 9, 8);
      std::erase_if(slots_, [&](const Slot& s) { return s.seq >= first && s.seq <= last; });
      ++settled_records;
    } else {
      ++damaged;
    }
  }
  const std::size_t torn_bytes = data.size() - at;
  next_seq_ = last_seq + 1;
  flushed_bytes_ = data.size();
  awaiting_ = slots_.size();
  if (damaged > 0 || torn_bytes > 0) {
    get_logger().warning(
        "Telemetry journal: dropped %s damaged records and %s bytes of a torn tail; %s samples "
        "kept",
        damaged, torn_bytes, slots_.size());
  }
  if (!slots_.empty()) {
    get_logger().info("Telemetry journal holds %s samples from the last run", slots_.size());
  }
  // Written whole again without what is damaged, torn or sent, so appends follow good records.
  if (damaged > 0 || torn_bytes > 0 || settled_records > 0 || data.size() >= read_limit) {
    rewrite_due_ = true;
  }
}

// Slots hold an index rather than the text, so each flight name is kept once. Entries must not be
// removed or reordered, since existing slots would then point to another flight.
std::uint32_t TelemetryJournal::flight_index(std::string_view flight_id) {
  const auto found = std::find(flights_.begin(), flights_.end(), flight_id);
  if (found != flights_.end()) return static_cast<std::uint32_t>(found - flights_.begin());
  flights_.emplace_back(flight_id);
  return static_cast<std::uint32_t>(flights_.size() - 1);
}

std::uint64_t TelemetryJournal::next_record(char kind, std::string_view payload) {
  const std::uint64_t seq = next_seq_++;
  buffer_ += frame(seq, kind, payload);
  return seq;
}

std::uint64_t TelemetryJournal::append(std::string_view flight_id, const sim::Sample& sample) {
  std::lock_guard guard(lock_);
  load();
  return append_locked(flight_id, sample);
}

// Adds a sample that has to wait for confirm_flight along with those of the last run. Returns 0,
// with nothing stored, when none are waiting or when newer samples already follow them.
std::uint64_t TelemetryJournal::append_awaiting(std::string_view flight_id,
                                                const sim::Sample& sample) {
  std::lock_guard guard(lock_);
  load();
  // Waiting samples are the first slots: one may join them only while nothing else is kept.
  if (awaiting_ == 0 || awaiting_ != slots_.size()) return 0;
  const std::uint64_t seq = append_locked(flight_id, sample);
  ++awaiting_;
  return seq;
}

std::uint64_t TelemetryJournal::append_locked(std::string_view flight_id,
                                              const sim::Sample& sample) {
  std::string payload;
  put_sample(payload, flight_id, sample);
  // The place the record will have once the buffer is appended: with 1000 bytes flushed and 200
  // buffered it is 1200. It must be taken before next_record makes buffer_ grow.
  const std::uint64_t offset = flushed_bytes_ + buffer_.size();
  const std::uint64_t seq = next_record(KIND_SAMPLE, payload);
  const auto bytes = static_cast<std::uint32_t>(flushed_bytes_ + buffer_.size() - offset);
  slots_.push_back({seq, offset, bytes, flight_index(flight_id)});
  return seq;
}

void TelemetryJournal::settle(std::uint64_t first, std::uint64_t last) {
  std::lock_guard guard(lock_);
  load();
  settle_locked(first, last);
}

// Needs lock_ held and slots_ in order of sequence. A range that matches no slot writes no mark,
// so settling twice adds nothing to the file.
void TelemetryJournal::settle_locked(std::uint64_t first, std::uint64_t last) {
  const auto by_seq = [](const Slot& slot, std::uint64_t seq) { return slot.seq < seq; };
  const auto begin = std::lower_bound(slots_.begin(), slots_.end(), first, by_seq);
  const auto end =
      std::upper_bound(begin, slots_.end(), last,
                       [](std::uint64_t seq, const Slot& slot) { return seq < slot.seq; });
  if (begin == end) return;
  // Samples of the last run sit at the front; a range that reaches them takes them along.
  const auto from = static_cast<std::size_t>(begin - slots_.begin());
  const auto to = static_cast<std::size_t>(end - slots_.begin());
  // Takes off just the waiting samples inside the range: with awaiting_ 4 and slots 2 to 5
  // removed, min(4, 6) - 2 = 2 of them go and 2 remain.
  if (from < awaiting_) awaiting_ -= std::min(awaiting_, to) - from;
  slots_.erase(begin, end);
  std::string range;
  put_u64(range, first);
  put_u64(range, last);
  next_record(KIND_SENT, range);
}

void TelemetryJournal::clear() {
  std::lock_guard guard(lock_);
  load();
  slots_.clear();
  awaiting_ = 0;
  buffer_.clear();
  rewrite_due_ = true;
  flush_locked();
}

bool TelemetryJournal::flush() {
  std::lock_guard guard(lock_);
  load();
  return flush_locked();
}

std::uint64_t TelemetryJournal::live_bytes() const {
  std::uint64_t live = 0;
  for (const Slot& slot : slots_)
    live += slot.bytes;
  return live;
}

// Going over the bound need not cost samples: if the live records fit, a rewrite without the sent
// ones is enough. Otherwise the oldest go until three quarters are left, for a bound of 1000 bytes
// down to 750, so that the next few appends don't hit the bound again.
void TelemetryJournal::enforce_bound() {
  if (flushed_bytes_ + buffer_.size() <= max_bytes_) return;
  rewrite_due_ = true;
  std::uint64_t live = live_bytes();
  if (HEADER_BYTES + live <= max_bytes_) return;
  std::size_t dropped = 0;
  while (!slots_.empty() && HEADER_BYTES + live > max_bytes_ / 4 * 3) {
    live -= slots_.front().bytes;
    slots_.pop_front();
    ++dropped;
  }
  awaiting_ -= std::min(awaiting_, dropped);
  get_logger().warning(
      "Telemetry journal reached its bound of %s bytes; dropped the oldest %s samples", max_bytes_,
      dropped);
}

// Returns true when nothing is left to write and false when samples that were only buffered have
// been dropped from slots_. The bound and the two checks after it come first because each can turn
// an append into a rewrite.
bool TelemetryJournal::flush_locked() {
  if (left_alone_) {
    // The file found at the start is still there and must not be replaced.
    forget_unflushed();
    return false;
  }
  enforce_bound();
  // Everything sent: the file shrinks back to its header.
  if (slots_.empty() && flushed_bytes_ > HEADER_BYTES) rewrite_due_ = true;
  // Mostly sent: the unsent rest is written afresh.
  if (flushed_bytes_ > COMPACT_ABOVE_BYTES && live_bytes() * 2 < flushed_bytes_)
    rewrite_due_ = true;
  try {
    if (rewrite_due_) {
      rewrite();
    } else if (slots_.empty()) {
      buffer_.clear();  // only samples already sent, and their marks
    } else if (!buffer_.empty()) {
      platform::append_to_file(path_, buffer_);
      flushed_bytes_ += buffer_.size();
      buffer_.clear();
    }
  } catch (const std::exception& error) {
    // Warns at the first failure of a row only; problem_ is reset by the next flush that succeeds.
    if (!problem_) {
      get_logger().warning(
          "Telemetry journal cannot be written (%s); telemetry waits in memory only", error.what());
    }
    problem_ = error.what();
    forget_unflushed();
    // Whatever part of the write reached the file is replaced by a whole new file next time.
    rewrite_due_ = true;
    return false;
  }
  if (problem_) {
    get_logger().info("Telemetry journal can be written again");
    problem_.reset();
  }
  return true;
}

// Buffered records are newer than flushed ones and so stand at the end of slots_, which is why a
// min is enough to correct awaiting_. Lost sent marks do no harm after a failed write, as the
// rewrite that follows copies only what slots_ still lists.
void TelemetryJournal::forget_unflushed() {
  std::erase_if(slots_, [this](const Slot& slot) { return slot.offset >= flushed_bytes_; });
  awaiting_ = std::min(awaiting_, slots_.size());
  buffer_.clear();
}

// Builds the whole file from slots_, copying each record's bytes unchanged from the old file or
// from buffer_. Sequence numbers are kept, so gaps appear where samples were sent, which load
// accepts.
void TelemetryJournal::rewrite() {
  std::string old;
  const bool on_disk = std::any_of(slots_.begin(), slots_.end(), [this](const Slot& slot) {
    return slot.offset < flushed_bytes_;
  });
  if (on_disk) {
    try {
      old = read_file_(path_, flushed_bytes_);
    } catch (const std::exception& error) {
      // Held by another program for now: the flush fails and the next one tries again, rather
      // than replace what the file holds with what memory holds.
      std::error_code unknown;
      // Only a file that is certainly gone lets the rewrite go on. Its samples then fail the size
      // check below and count as lost, while the buffered ones are still written.
      if (std::filesystem::exists(path_, unknown) || unknown) throw;
      get_logger().warning("Telemetry journal cannot be read (%s)", error.what());
    }
  }
  std::string out = header_bytes();
  std::deque<Slot> written;
  std::size_t lost = 0;
  // Samples of the last run are the first `awaiting_` slots; those written stay waiting.
  std::size_t awaiting_kept = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot slot = slots_[i];
    std::string_view bytes;
    if (slot.offset >= flushed_bytes_) {
      bytes = std::string_view(buffer_).substr(slot.offset - flushed_bytes_, slot.bytes);
    } else if (slot.offset + slot.bytes <= old.size()) {
      bytes = std::string_view(old).substr(slot.offset, slot.bytes);
    }
    if (bytes.size() != slot.bytes || parse_record(bytes, 0).check != Check::ok) {
      ++lost;
      continue;
    }
    slot.offset = out.size();
    out.append(bytes);
    written.push_back(slot);
    if (i < awaiting_) ++awaiting_kept;
  }
  // Offsets and counters change only after this returns. If it throws, slots_ and flushed_bytes_
  // still describe the earlier layout, which flush_locked needs to tell flushed samples from
  // buffered ones.
  platform::write_private_file(path_, out);
  if (lost > 0) get_logger().warning("Telemetry journal lost %s samples it could not read", lost);
  awaiting_ = awaiting_kept;
  slots_ = std::move(written);
  flushed_bytes_ = out.size();
  buffer_.clear();
  rewrite_due_ = false;
}

// The caller passes one stream for a whole batch, and it is opened only when a slot lies in the
// file. clear() is needed before each seek because a short read for an earlier slot leaves the
// stream failed. The sequence check catches a file whose content no longer matches slots_.
std::optional<TelemetryJournal::Entry> TelemetryJournal::read_slot(const Slot& slot,
                                                                   std::ifstream& file) {
  std::string bytes;
  if (slot.offset >= flushed_bytes_) {
    bytes = buffer_.substr(slot.offset - flushed_bytes_, slot.bytes);
  } else {
    if (!file.is_open()) file.open(path_, std::ios::binary);
    bytes.resize(slot.bytes);
    file.clear();
    file.seekg(static_cast<std::streamoff>(slot.offset));
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::size_t>(file.gcount()) != bytes.size()) return std::nullopt;
  }
  const Parsed record = parse_record(bytes, 0);
  if (record.check != Check::ok || record.seq != slot.seq || record.body[0] != KIND_SAMPLE) {
    return std::nullopt;
  }
  auto entry = get_sample(record.body.substr(1));
  if (entry) entry->seq = slot.seq;
  return entry;
}

// Returned samples stay listed until settle, so a second call gives the same ones again. A before
// of 0 sets no upper limit. Unreadable samples don't count towards limit and are unlisted
// afterwards; they all lie behind the waiting ones, so awaiting_ stays right.
std::vector<TelemetryJournal::Entry> TelemetryJournal::oldest(std::uint64_t before,
                                                              std::size_t limit) {
  std::lock_guard guard(lock_);
  load();
  std::vector<Entry> out;
  std::vector<std::uint64_t> unreadable;
  std::ifstream file;
  for (std::size_t i = awaiting_; i < slots_.size() && out.size() < limit; ++i) {
    const Slot& slot = slots_[i];
    if (before != 0 && slot.seq >= before) break;
    if (auto entry = read_slot(slot, file)) {
      out.push_back(std::move(*entry));
    } else {
      unreadable.push_back(slot.seq);
    }
  }
  if (!unreadable.empty()) {
    get_logger().warning("Telemetry journal lost %s samples it could not read", unreadable.size());
    // Both in order of sequence: one pass.
    auto next = unreadable.begin();
    std::erase_if(slots_, [&](const Slot& slot) {
      while (next != unreadable.end() && *next < slot.seq)
        ++next;
      return next != unreadable.end() && *next == slot.seq;
    });
  }
  return out;
}

std::size_t TelemetryJournal::count_before(std::uint64_t before) {
  std::lock_guard guard(lock_);
  load();
  const auto from =
      slots_.begin() + static_cast<std::ptrdiff_t>(std::min(awaiting_, slots_.size()));
  if (before == 0) return static_cast<std::size_t>(slots_.end() - from);
  const auto to =
      std::lower_bound(from, slots_.end(), before,
                       [](const Slot& slot, std::uint64_t seq) { return slot.seq < seq; });
  return static_cast<std::size_t>(to - from);
}

// Without a flight_id every waiting sample is dropped. With waiting flights A, B, A and a newer
// sample of C, confirming A gives kept 2 and dropped 1 and leaves A, A, C. Newer samples are in
// neither count. No sent mark is written for the dropped ones, so they leave the file with the
// rewrite at the next flush.
TelemetryJournal::Confirmed TelemetryJournal::confirm_flight(
    const std::optional<std::string>& flight_id) {
  std::lock_guard guard(lock_);
  load();
  Confirmed result;
  if (awaiting_ == 0) return result;
  std::deque<Slot> kept;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const bool from_last_run = i < awaiting_;
    if (!from_last_run || (flight_id && flights_[slots_[i].flight] == *flight_id)) {
      if (from_last_run) ++result.kept;
      kept.push_back(slots_[i]);
    } else {
      ++result.dropped;
    }
  }
  slots_ = std::move(kept);
  awaiting_ = 0;
  if (result.dropped > 0) rewrite_due_ = true;
  return result;
}

std::size_t TelemetryJournal::awaiting() {
  std::lock_guard guard(lock_);
  load();
  return awaiting_;
}

// Names the flight of the newest waiting sample, even when older ones belong to other flights.
std::optional<std::string> TelemetryJournal::awaiting_flight() {
  std::lock_guard guard(lock_);
  load();
  if (awaiting_ == 0 || awaiting_ > slots_.size()) return std::nullopt;
  return flights_[slots_[awaiting_ - 1].flight];
}

std::size_t TelemetryJournal::drop_given_out() {
  std::lock_guard guard(lock_);
  load();
  if (awaiting_ >= slots_.size()) return 0;
  const std::size_t count = slots_.size() - awaiting_;
  // The range begins at the first slot past the waiting ones, so settle_locked leaves awaiting_ as
  // it is.
  settle_locked(slots_[awaiting_].seq, slots_.back().seq);
  return count;
}

std::optional<std::string> TelemetryJournal::problem() {
  std::lock_guard guard(lock_);
  load();
  std::optional<std::string> said;
  if (set_aside_) said = "the file found at the start " + *set_aside_;
  // A file left in place gives "not written", since flush_locked then returns before any write
  // could set problem_.
  if (problem_ || left_alone_) {
    const std::string why = problem_ ? "cannot be written (" + *problem_ + ")" : "not written";
    said = (said ? *said + "; " : "") + why + " \xE2\x80\x94 telemetry waits in memory only";
  }
  return said;
}

// Includes what is still buffered, so it can be more than the size of the file on disk.
std::uint64_t TelemetryJournal::size_bytes() {
  std::lock_guard guard(lock_);
  load();
  return flushed_bytes_ + buffer_.size();
}

// Returns null when the data folder cannot be had, so the caller must be able to run without a
// journal.
std::shared_ptr<TelemetryJournal> journal_in_data_folder() {
  try {
    return std::make_shared<TelemetryJournal>(config::data_dir() /
                                              std::string(TelemetryJournal::FILE_NAME));
  } catch (const std::exception& error) {
    get_logger().warning("Telemetry journal unavailable (%s); telemetry waits in memory only",
                         error.what());
    return nullptr;
  }
}

}  // namespace corvane_skyloom
