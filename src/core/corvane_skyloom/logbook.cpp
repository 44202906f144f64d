/*
 * Keeps landings as checksummed binary records in one file and turns them into list lines and CSV.
 * An entry passes through stored_form, body_of and record_of on its way out; parse_record and
 * entry_of bring it back and accept only what stored_form would leave unchanged. Each write first
 * loads the file, then either appends one record or rewrites the file from the raw bytes of the
 * records it keeps. lock_ is held through every load and write and guards problem_, where the last
 * trouble is noted. Loading can rename a file it cannot use, so even listing the entries may move
 * it.
 */
#include "corvane_skyloom/logbook.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/private_file.h"
#include "corvane_skyloom/telemetry_journal.h"  // crc32
#include "corvane_skyloom/text.h"

namespace corvane_skyloom::logbook {

namespace {

void put_u8(std::string& out, std::uint8_t v) {
  out.push_back(static_cast<char>(v));
}
// Low byte first whatever the machine's own order, so 0x1234 is written as 34 12; get_le reads it
// back the same way.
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
// The bit pattern is stored, not a decimal form, so a value comes back exactly as it was.
void put_double(std::string& out, double v) {
  put_u64(out, std::bit_cast<std::uint64_t>(v));
}
void put_float(std::string& out, float v) {
  put_u32(out, std::bit_cast<std::uint32_t>(v));
}
// The length prefix has two bytes, so a text must be under 65536 bytes; body_of is given texts
// already clipped by stored_form.
void put_text(std::string& out, std::string_view text) {
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
}

// Does no bounds check: the caller must know that `width` bytes exist from `at`. The step through
// unsigned char keeps bytes of 0x80 and up from being sign-extended over the higher ones.
std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// Reads a body front to back; a read past its end, or a value outside what a writer writes,
// marks it broken.
class BodyReader {
 public:
  explicit BodyReader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == bytes_.size(); }
  void refuse() { ok_ = false; }
  // Once the reader is broken each read yields 0, so entry_of can read field after field and test
  // ok() at the end. take() has already moved on, hence the value lies just before at_.
  std::uint64_t number(int width) {
    if (!take(static_cast<std::size_t>(width))) return 0;
    return get_le(bytes_, at_ - width, width);
  }
  double finite_double() {
    const double v = std::bit_cast<double>(number(8));
    if (!std::isfinite(v)) ok_ = false;
    return v;
  }
  float finite_float() {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(number(4)));
    if (!std::isfinite(v)) ok_ = false;
    return v;
  }
  std::string text(std::size_t max) {
    const auto size = static_cast<std::size_t>(number(2));
    // The length is held against the field's own limit before any bytes are taken, so a damaged
    // length cannot swallow the fields behind it.
    if (size > max || !take(size)) {
      ok_ = false;
      return {};
    }
    std::string out(bytes_.substr(at_ - size, size));
    if (!text::is_valid_utf8(out)) ok_ = false;
    return out;
  }

 private:
  bool take(std::size_t n) {
    // Compares with the bytes left rather than adding n to at_; at_ never passes the end, so the
    // subtraction cannot wrap.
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

// The report's optional figures, in the order of their presence bits.
constexpr int OPTIONAL_FIGURES = 10;
// The index is a figure's presence bit and also its place in the body. Reordering this table would
// change the meaning of records already on disk.
std::optional<double>* figure(landing::Report& r, int i) {
  std::optional<double>* all[OPTIONAL_FIGURES] = {
      &r.vs_at_contact_fpm, &r.sink_rate_fpm, &r.peak_g,       &r.ias_kt,      &r.gs_kt,
      &r.pitch_deg,         &r.bank_deg,      &r.sideslip_deg, &r.headwind_kt, &r.crosswind_kt};
  return all[i];
}
// Bit 10, just above the figures' bits 0 to 9. entry_of refuses a mask with a higher bit set.
constexpr std::uint16_t VERIFIED_RATE_BIT = 1u << OPTIONAL_FIGURES;

// Expects an entry in stored form: the bounce count gets one byte and the frame count two, and
// neither is checked here. The order of the fields must match entry_of.
std::string body_of(const Entry& stored) {
  std::string out;
  put_u64(out, static_cast<std::uint64_t>(stored.landed_at_unix_s));
  put_text(out, stored.aircraft);
  put_text(out, stored.arrival);
  // A copy, because figure() hands out pointers to fields that can be changed and the entry is
  // const.
  landing::Report r = stored.report;
  put_u8(out, static_cast<std::uint8_t>(r.outcome));
  // A report with a verified rate and only a peak G, which has index 2, gets 1024 + 4 = 1028.
  std::uint16_t present = r.verified_rate_fpm ? VERIFIED_RATE_BIT : 0;
  for (int i = 0; i < OPTIONAL_FIGURES; ++i) {
    if (figure(r, i)->has_value()) present |= static_cast<std::uint16_t>(1u << i);
  }
  put_u16(out, present);
  if (r.verified_rate_fpm) put_u32(out, static_cast<std::uint32_t>(*r.verified_rate_fpm));
  put_double(out, r.contact_s);
  put_double(out, r.contact_gap_s);
  put_double(out, r.peak_g_s);
  for (int i = 0; i < OPTIONAL_FIGURES; ++i) {
    if (*figure(r, i)) put_double(out, **figure(r, i));
  }
  put_u8(out, static_cast<std::uint8_t>(r.crosswind_from));
  put_u8(out, static_cast<std::uint8_t>(r.bounces.size()));
  for (const landing::Bounce& hop : r.bounces) {
    put_double(out, hop.left_ground_s);
    put_u8(out, hop.touched_again_s ? 1 : 0);
    // Written even when the aircraft did not touch again, as 0, so each bounce takes 8 + 1 + 8 + 8
    // = 25 bytes.
    put_double(out, hop.touched_again_s.value_or(0));
    put_double(out, hop.height_ft);
  }
  put_u16(out, static_cast<std::uint16_t>(stored.frames.size()));
  for (const landing_view::ChartFrame& f : stored.frames) {
    put_float(out, f.t_s);
    put_float(out, f.vs_fpm);
    put_float(out, f.agl_ft);
    put_float(out, f.g_force);
    put_u8(out, f.on_ground ? 1 : 0);
  }
  return out;
}

// Reads in the exact order of body_of. A value out of range only marks the reader broken; the
// entry built so far is thrown away at the end.
std::optional<Entry> entry_of(std::string_view body) {
  BodyReader in(body);
  Entry e;
  e.landed_at_unix_s = static_cast<std::int64_t>(in.number(8));
  e.aircraft = in.text(MAX_AIRCRAFT_BYTES);
  e.arrival = in.text(MAX_ARRIVAL_BYTES);
  landing::Report& r = e.report;
  const auto outcome = in.number(1);
  if (outcome > static_cast<std::uint64_t>(landing::Outcome::too_few_frames)) in.refuse();
  r.outcome = static_cast<landing::Outcome>(outcome);
  const auto present = static_cast<std::uint16_t>(in.number(2));
  if (present >= (VERIFIED_RATE_BIT << 1)) in.refuse();
  if (present & VERIFIED_RATE_BIT)
    r.verified_rate_fpm = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.number(4)));
  r.contact_s = in.finite_double();
  r.contact_gap_s = in.finite_double();
  r.peak_g_s = in.finite_double();
  for (int i = 0; i < OPTIONAL_FIGURES; ++i) {
    if (present & (1u << i)) *figure(r, i) = in.finite_double();
  }
  const auto side = in.number(1);
  if (side > static_cast<std::uint64_t>(landing::Side::right)) in.refuse();
  r.crosswind_from = static_cast<landing::Side>(side);
  const auto bounces = static_cast<std::size_t>(in.number(1));
  if (bounces > MAX_BOUNCES) in.refuse();
  // The ok() test ends the loop at the first bad read, so a damaged count does not fill the vector
  // with empty bounces.
  for (std::size_t i = 0; i < bounces && in.ok(); ++i) {
    landing::Bounce hop;
    hop.left_ground_s = in.finite_double();
    const auto touched = in.number(1);
    const double again = in.finite_double();
    // Without a second touch the time must be the zero body_of writes, bit for bit; even a
    // negative zero is refused.
    if (touched > 1 || (touched == 0 && std::bit_cast<std::uint64_t>(again) != 0)) in.refuse();
    if (touched) hop.touched_again_s = again;
    hop.height_ft = in.finite_double();
    r.bounces.push_back(hop);
  }
  const auto frames = static_cast<std::size_t>(in.number(2));
  // The bound is (5 + 15) * 10 + 3 = 203 frames.
  if (frames > landing_view::MAX_CHART_FRAMES) in.refuse();
  for (std::size_t i = 0; i < frames && in.ok(); ++i) {
    landing_view::ChartFrame f;
    f.t_s = in.finite_float();
    f.vs_fpm = in.finite_float();
    f.agl_ft = in.finite_float();
    f.g_force = in.finite_float();
    const auto on_ground = in.number(1);
    if (on_ground > 1) in.refuse();
    f.on_ground = on_ground == 1;
    e.frames.push_back(f);
  }
  // Bytes left over after the last frame count as damage too.
  if (!in.ok() || !in.done()) return std::nullopt;
  // Only what a writer writes: anything else is damage that happened to keep its CRC.
  if (!(stored_form(e) == e)) return std::nullopt;
  return e;
}

std::string header_bytes() {
  std::string out(Logbook::MAGIC);
  put_u32(out, Logbook::VERSION);
  // The checksum is worked out before put_u32 adds to `out`, so it covers the magic and the
  // version only, as load checks it.
  put_u32(out, crc32(out));
  return out;
}

// Lays out marker, length, checksum and body. The checksum runs over the length bytes and on into
// the body, so a changed length is caught as well; the marker is left out because parse_record
// compares it directly.
std::string record_of(const Entry& stored) {
  const std::string body = body_of(stored);
  std::string length;
  put_u32(length, static_cast<std::uint32_t>(body.size()));
  std::string out(Logbook::RECORD_MARKER);
  out += length;
  put_u32(out, crc32(body, crc32(length)));
  out += body;
  return out;
}

// Torn means the data ends before the record does; damaged means the bytes are there but do not
// hold up. load skips both in the same way.
enum class Check { ok, damaged, torn };
struct Parsed {
  Check check = Check::torn;
  std::size_t bytes = 0;
  std::optional<Entry> entry;
};

// `at` must not lie past the end of `data`. The record's size is set only for a good record, so a
// caller must find its own way past a bad one.
Parsed parse_record(std::string_view data, std::size_t at) {
  Parsed parsed;
  if (data.size() - at < Logbook::RECORD_HEAD_BYTES) return parsed;
  parsed.check = Check::damaged;
  if (data.substr(at, 4) != Logbook::RECORD_MARKER) return parsed;
  const auto length = static_cast<std::size_t>(get_le(data, at + 4, 4));
  // Bounds the length before it is used, so a garbled one is called damaged instead of waiting for
  // bytes that never existed.
  if (length == 0 || length > Logbook::MAX_BODY_BYTES) return parsed;
  if (data.size() - at - Logbook::RECORD_HEAD_BYTES < length) {
    parsed.check = Check::torn;
    return parsed;
  }
  const std::string_view body = data.substr(at + Logbook::RECORD_HEAD_BYTES, length);
  if (crc32(body, crc32(data.substr(at + 4, 4))) != get_le(data, at + 8, 4)) return parsed;
  parsed.entry = entry_of(body);
  // A body can match its checksum and still be refused by entry_of; it then counts as damaged.
  if (!parsed.entry) return parsed;
  parsed.check = Check::ok;
  parsed.bytes = Logbook::RECORD_HEAD_BYTES + length;
  return parsed;
}

// The whole file when it holds at most `limit` bytes; else its header and its last bytes, so
// that the newest landings are the ones read (the record cut at the seam is skipped as damage).
std::string read_newest(const std::filesystem::path& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open file", path,
                                            std::make_error_code(std::errc::permission_denied));
  }
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(0, in.tellg()));
  in.seekg(0);
  const auto read = [&in, &path](std::uint64_t count) {
    std::string bytes(static_cast<std::size_t>(count), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    if (in.bad()) {
      throw std::filesystem::filesystem_error("cannot read file", path,
                                              std::make_error_code(std::errc::io_error));
    }
    // Keeps just what arrived, should the file have become shorter since its size was taken.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
  };
  if (size <= limit) return read(size);
  std::string data = read(Logbook::HEADER_BYTES);
  // A short header read leaves the stream failed, and seekg does nothing on a failed stream.
  in.clear();
  // With a header of 16 bytes, a limit of 1016 and a file of 5000, reading resumes at 5000 - 1000
  // = 4000 and the result is 1016 bytes long.
  in.seekg(static_cast<std::streamoff>(size - (limit - Logbook::HEADER_BYTES)));
  return data + read(limit - Logbook::HEADER_BYTES);
}

// The longest prefix of `text` of at most `max` bytes that ends on a whole character; text that
// is not valid UTF-8 keeps its printable ASCII only.
std::string clipped(std::string_view text, std::size_t max) {
  std::string out;
  if (!text::is_valid_utf8(text)) {
    for (const char c : text) {
      if (c >= 0x20 && c < 0x7F) out.push_back(c);
    }
  } else {
    out = text;
  }
  if (out.size() > max) {
    std::size_t cut = max;
    // out[cut] is the first byte dropped. While it is a continuation byte the cut would split a
    // character, so it moves back: "é" after "a" is C3 A9, and a limit of 2 leaves "a".
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
      --cut;
    out.resize(cut);
  }
  return out;
}

double finite_or_zero(double v) {
  return std::isfinite(v) ? v : 0.0;
}

}  // namespace

// Brings an entry into the form that survives a write and a read. Applying it twice must give the
// same as once, because entry_of compares a decoded entry with its stored form and drops it if
// they differ.
Entry stored_form(Entry e) {
  e.aircraft = clipped(e.aircraft, MAX_AIRCRAFT_BYTES);
  e.arrival = clipped(e.arrival, MAX_ARRIVAL_BYTES);
  landing::Report& r = e.report;
  // The cast to unsigned catches values below zero and above the last outcome in one comparison.
  if (static_cast<unsigned>(r.outcome) > static_cast<unsigned>(landing::Outcome::too_few_frames))
    r.outcome = landing::Outcome::too_few_frames;
  if (static_cast<unsigned>(r.crosswind_from) > static_cast<unsigned>(landing::Side::right))
    r.crosswind_from = landing::Side::none;
  r.contact_s = finite_or_zero(r.contact_s);
  r.contact_gap_s = finite_or_zero(r.contact_gap_s);
  r.peak_g_s = finite_or_zero(r.peak_g_s);
  for (int i = 0; i < OPTIONAL_FIGURES; ++i) {
    std::optional<double>& value = *figure(r, i);
    // A figure that is not finite becomes "not measured" rather than 0, which would read as a real
    // measurement.
    if (value && !std::isfinite(*value)) value.reset();
  }
  // The first bounces are kept and later ones dropped.
  if (r.bounces.size() > MAX_BOUNCES) r.bounces.resize(MAX_BOUNCES);
  for (landing::Bounce& hop : r.bounces) {
    hop.left_ground_s = finite_or_zero(hop.left_ground_s);
    hop.height_ft = finite_or_zero(hop.height_ft);
    if (hop.touched_again_s) hop.touched_again_s = finite_or_zero(*hop.touched_again_s);
  }
  std::erase_if(e.frames, [](const landing_view::ChartFrame& f) {
    return !std::isfinite(f.t_s) || !std::isfinite(f.vs_fpm) || !std::isfinite(f.agl_ft) ||
           !std::isfinite(f.g_force);
  });
  if (e.frames.size() > landing_view::MAX_CHART_FRAMES)
    e.frames.resize(landing_view::MAX_CHART_FRAMES);
  return e;
}

Entry make_entry(std::int64_t landed_at_unix_s, std::string_view aircraft, std::string_view arrival,
                 const landing::Report& report, std::span<const landing::Frame> frames) {
  Entry e;
  e.landed_at_unix_s = landed_at_unix_s;
  e.aircraft = std::string(aircraft);
  e.arrival = std::string(arrival);
  e.report = report;
  // The frames are chosen with the report as given; stored_form cleans both only afterwards.
  e.frames = landing_view::chart_frames(frames, report);
  return stored_form(std::move(e));
}

std::string date_text(std::int64_t unix_s) {
  using namespace std::chrono;
  // Years 1970 to 9999: a time outside them (a damaged clock) is written as the nearer end.
  const sys_seconds at{seconds{std::clamp<std::int64_t>(unix_s, 0, 253'402'300'799)}};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  // What is left after whole days is the time of day, and seconds are cut, not rounded: 90061 s
  // gives "1970-01-02 01:01 UTC".
  const hh_mm_ss time{at - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()));
  return buffer;
}

// What one read of the file found.
struct Logbook::Loaded {
  bool readable = true;  // false: nothing may be written
  bool exists = false;
  bool rewrite = false;  // damage or a torn tail to drop before anything is appended
  // Oldest first, in file order, and index for index with `records`.
  std::vector<Entry> entries;
  std::vector<std::string> records;  // each entry's record, as read
};

// At least one entry is always allowed, since write subtracts 1 from max_entries_ and zero would
// wrap. An empty read_file selects read_newest.
Logbook::Logbook(std::filesystem::path path, std::size_t max_entries, ReadFile read_file)
    : path_(std::move(path)),
      max_entries_(std::max<std::size_t>(1, max_entries)),
      read_file_(read_file ? std::move(read_file) : ReadFile(read_newest)) {}

// Moves a file that cannot be used out of the way. After a successful rename `loaded` is reset,
// its `exists` is false and the next write starts a new file. After a failed one `readable` is
// false, which stops write from overwriting what is there. The caller must hold lock_.
void Logbook::keep_aside(Loaded& loaded, std::string_view suffix, const std::string& why) {
  std::filesystem::path aside = path_;
  // Adds to the file name itself, with no separator, so the copy stays in the same folder.
  aside += std::string(suffix);
  std::error_code failed;
  std::filesystem::rename(path_, aside, failed);
  if (!failed) {
    get_logger().warning("Logbook %s %s; kept aside as %s, starting a new one", path_.string(), why,
                         aside.filename().string());
    problem_ = "the file found " + why + "; kept aside as " + aside.filename().string();
    loaded = Loaded{};
    return;
  }
  get_logger().warning("Logbook %s %s and cannot be moved aside (%s); no landing is kept",
                       path_.string(), why, failed.message());
  problem_ = "the file " + why + " and cannot be moved aside";
  loaded = Loaded{};
  loaded.readable = false;
}

// Reads the file afresh and sorts out what can be kept; the caller must hold lock_. It never
// rewrites the file itself: `rewrite` leaves that to the next write.
Logbook::Loaded Logbook::load() {
  Loaded loaded;
  platform::remove_leftover_temporaries(path_);
  std::error_code unknown;
  loaded.exists = std::filesystem::exists(path_, unknown);
  // Not knowing whether the file exists is treated as unreadable, not as missing; otherwise write
  // would start a new file over it.
  if (unknown) {
    problem_ = "cannot be read (" + unknown.message() + ")";
    loaded.readable = false;
    return loaded;
  }
  if (!loaded.exists) return loaded;
  std::string data;
  // A file beyond the bound (garbage, or a larger bound's) is read for its newest landings only.
  const std::uint64_t limit = HEADER_BYTES + (max_entries_ + 1) * MAX_RECORD_BYTES;
  try {
    // The limit has room for one record more than max_entries_, because up to one is lost where
    // the read begins in mid-record.
    data = read_file_(path_, limit);
  } catch (const std::exception& error) {
    // Held by another program, or refused: what it holds may still be good, so it stays.
    problem_ = std::string("cannot be read (") + error.what() + ")";
    loaded.readable = false;
    return loaded;
  }
  if (data.empty()) {
    // An empty file has no header, so a record must not simply be appended to it.
    loaded.rewrite = true;
    return loaded;
  }
  // The size test comes first, so that the reads at offsets 8 and 12 stay inside the data.
  if (data.size() < HEADER_BYTES || data.substr(0, MAGIC.size()) != MAGIC ||
      get_le(data, 12, 4) != crc32(std::string_view(data).substr(0, 12))) {
    keep_aside(loaded, ".damaged", "has no valid header");
    return loaded;
  }
  const auto version = static_cast<std::uint32_t>(get_le(data, 8, 4));
  // Looked at only after the header's checksum has held, so a damaged number is not taken for
  // another version.
  if (version != VERSION) {
    keep_aside(loaded, ".v" + std::to_string(version),
               "was written by another version (" + std::to_string(version) + ")");
    return loaded;
  }
  std::size_t damaged_bytes = 0;
  std::size_t at = HEADER_BYTES;
  const std::string_view all(data);
  // Each pass moves `at` by at least one byte, through a good record or to a later marker, so the
  // loop ends on any content. A marker found by chance inside a damaged body is tried and skipped
  // like the rest.
  while (at < all.size()) {
    Parsed record = parse_record(all, at);
    if (record.check == Check::ok) {
      loaded.entries.push_back(std::move(*record.entry));
      // Copies the bytes, since `data` is gone when load returns; a rewrite puts them back without
      // encoding them again.
      loaded.records.emplace_back(all.substr(at, record.bytes));
      at += record.bytes;
      continue;
    }
    // Damaged or torn: the next record starts at the next marker after this one's, if any.
    const std::size_t next = all.find(RECORD_MARKER, at + 1);
    const std::size_t resume = next == std::string_view::npos ? all.size() : next;
    damaged_bytes += resume - at;
    at = resume;
  }
  if (damaged_bytes > 0) {
    get_logger().warning("Logbook: dropped %s bytes of damaged or torn records; %s landings kept",
                         damaged_bytes, loaded.entries.size());
    loaded.rewrite = true;
  }
  // A read that reached the limit may have left older bytes out, and appending would let the file
  // grow on; a rewrite brings it back to size.
  if (loaded.entries.size() > max_entries_ || data.size() >= limit) loaded.rewrite = true;
  return loaded;
}

// Returns the landings oldest first. An unreadable file gives an empty list, with the reason in
// problem().
std::vector<Entry> Logbook::entries() {
  std::lock_guard guard(lock_);
  Loaded loaded = load();
  if (loaded.entries.size() > max_entries_) {
    // Trims the oldest from the returned list only; the file keeps them until the next write.
    loaded.entries.erase(loaded.entries.begin(),
                         loaded.entries.end() - static_cast<std::ptrdiff_t>(max_entries_));
  }
  return std::move(loaded.entries);
}

bool Logbook::append(const Entry& entry) {
  return write(entry, false);
}

// Replaces the newest record when it has the same landing time and aircraft, and otherwise adds
// one like append. Older records are not compared.
bool Logbook::keep(const Entry& entry) {
  return write(entry, true);
}

bool Logbook::write(const Entry& entry, bool replace_same_landing) {
  std::lock_guard guard(lock_);
  Loaded loaded = load();
  if (!loaded.readable) {
    get_logger().warning("Logbook %s %s; the landing is not kept", path_.string(),
                         problem_.value_or("cannot be read"));
    return false;
  }
  // Put in stored form before the comparison below; a long aircraft name would otherwise not match
  // its own clipped copy in the file.
  const Entry stored = stored_form(entry);
  const std::string record = record_of(stored);
  if (replace_same_landing && !loaded.entries.empty() &&
      loaded.entries.back().landed_at_unix_s == stored.landed_at_unix_s &&
      loaded.entries.back().aircraft == stored.aircraft) {
    // The newest landing told again: the whole file is written anew without its old record.
    loaded.records.pop_back();
    // Without the rewrite the new record would be appended and the popped one would stay in the
    // file.
    loaded.rewrite = true;
  }
  try {
    if (!loaded.exists || loaded.rewrite || loaded.records.size() + 1 > max_entries_) {
      // Leaves room for the new record: with a maximum of 3 and 3 records on file, the last 2 are
      // written and then the new one.
      const std::size_t keep = std::min(loaded.records.size(), max_entries_ - 1);
      std::string out = header_bytes();
      for (std::size_t i = loaded.records.size() - keep; i < loaded.records.size(); ++i)
        out += loaded.records[i];
      out += record;
      platform::write_private_file(path_, out);
    } else {
      // Reached only when the file exists, has a valid header and showed no damage, so the new
      // record starts right where the last one ends.
      platform::append_to_file(path_, record);
    }
  } catch (const std::exception& error) {
    get_logger().warning("Logbook %s cannot be written (%s); the landing is not kept",
                         path_.string(), error.what());
    problem_ = std::string("cannot be written (") + error.what() + ")";
    return false;
  }
  // Trouble that a successful write disproves begins with "cannot be" and is cleared. The note
  // about a file kept aside begins with "the file" and stays.
  if (problem_ && problem_->starts_with("cannot be")) problem_.reset();
  return true;
}

// Returns a copy taken under the lock, so the caller can use it while another thread writes.
std::optional<std::string> Logbook::problem() {
  std::lock_guard guard(lock_);
  return problem_;
}

std::string list_text(const Entry& e) {
  const std::string dot = " \xC2\xB7 ";
  const std::string dash = "\xE2\x80\x94";
  std::string text = date_text(e.landed_at_unix_s) + dot +
                     (e.aircraft.empty() ? dash : e.aircraft) + dot +
                     (e.arrival.empty() ? dash : e.arrival);
  // Without a contact there is no rate, G or bounce count to show, so the line ends here.
  if (e.report.outcome != landing::Outcome::landed) return text + dot + "no contact";
  if (const auto rate = landing::headline_rate_fpm(e.report))
    text += dot + std::to_string(*rate) + " fpm";
  if (e.report.peak_g) {
    char g[32];
    std::snprintf(g, sizeof g, "%.2f G", *e.report.peak_g);
    text += dot + g;
  }
  const std::size_t bounces = e.report.bounces.size();
  text += dot + (bounces == 0   ? std::string("no bounces")
                 : bounces == 1 ? std::string("1 bounce")
                                : std::to_string(bounces) + " bounces");
  return text;
}

std::vector<std::size_t> newest_first(std::span<const Entry> entries, std::size_t max_rows) {
  std::vector<std::size_t> out;
  // Expects entries oldest first. The index is tested before it is decreased, so the unsigned
  // value stops at 0: 5 entries and 2 rows give 4, 3.
  for (std::size_t i = entries.size(); i-- > 0 && out.size() < max_rows;)
    out.push_back(i);
  return out;
}

std::string list_heading(std::size_t shown, std::size_t total) {
  if (total == 0) return "No landings yet";
  if (shown < total)
    return "The newest " + std::to_string(shown) + " of " + std::to_string(total) + " landings";
  return std::to_string(total) + (total == 1 ? " landing" : " landings");
}

namespace {

// A spreadsheet may take a text starting with one of these characters for a formula, so it gets an
// apostrophe in front. Numbers pass false for `is_text`, which leaves -142 a number. The
// apostrophe goes in before quoting and so lands inside the quotes: =1,2 becomes "'=1,2".
std::string csv_field(std::string_view value, bool is_text) {
  std::string text(value);
  if (is_text && !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string::npos)
    text.insert(text.begin(), '\'');
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string number(const std::optional<double>& value, const char* pattern) {
  // A value not measured gives an empty cell, not a 0.
  if (!value) return {};
  char buffer[400];  // the largest double written whole
  std::snprintf(buffer, sizeof buffer, pattern, *value);
  std::string text = buffer;
  // A small negative value rounds to a signed zero: -0.3 with "%.0f" prints "-0" and is returned
  // as "0".
  if (text == "-0" || text == "-0.0" || text == "-0.00") text.erase(0, 1);
  return text;
}

}  // namespace

std::string csv_text(std::span<const Entry> entries) {
  // The columns must stay in step with the cells of `row` below; nothing checks that the two
  // match.
  static constexpr const char* HEADER[] = {
      "Date (UTC)",     "Aircraft",      "Arrival",        "Landing rate (fpm)",
      "Rate",           "Peak G",        "Bounces",        "Sink before contact (fpm)",
      "IAS (kt)",       "GS (kt)",       "Pitch (deg)",    "Bank (deg)",
      "Sideslip (deg)", "Headwind (kt)", "Crosswind (kt)", "Crosswind from"};
  // The UTF-8 byte order mark, by which spreadsheets recognise the encoding of aircraft names.
  std::string out = "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < std::size(HEADER); ++i)
    out += (i ? "," : "") + csv_field(HEADER[i], true);
  out += "\r\n";
  for (const Entry& e : entries) {
    const landing::Report& r = e.report;
    // Keeps the bounce cell blank without a contact, so that a 0 there means a landing without
    // bounces.
    const bool landed = r.outcome == landing::Outcome::landed;
    const auto rate = landing::headline_rate_fpm(r);
    std::string date = date_text(e.landed_at_unix_s);
    date = date.substr(0, date.size() - 4);  // the column's name says UTC
    const std::string side = r.crosswind_from == landing::Side::left    ? "left"
                             : r.crosswind_from == landing::Side::right ? "right"
                                                                        : "";
    // The flag beside each cell is csv_field's `is_text`, true only for the two free texts.
    const std::vector<std::pair<std::string, bool>> row = {
        {date, false},
        {e.aircraft, true},
        {e.arrival, true},
        {rate ? std::to_string(*rate) : "", false},
        {r.verified_rate_fpm ? "verified"
         : rate              ? "measured"
                             : "",
         false},
        {number(r.peak_g, "%.2f"), false},
        {landed ? std::to_string(r.bounces.size()) : "", false},
        {number(r.sink_rate_fpm, "%.0f"), false},
        {number(r.ias_kt, "%.0f"), false},
        {number(r.gs_kt, "%.0f"), false},
        {number(r.pitch_deg, "%.1f"), false},
        {number(r.bank_deg, "%.1f"), false},
        {number(r.sideslip_deg, "%.1f"), false},
        {number(r.headwind_kt, "%.0f"), false},
        {number(r.crosswind_kt, "%.0f"), false},
        {side, false},
    };
    for (std::size_t i = 0; i < row.size(); ++i)
      out += (i ? "," : "") + csv_field(row[i].first, row[i].second);
    out += "\r\n";
  }
  return out;
}

void export_csv(std::span<const Entry> entries, const std::filesystem::path& path) {
  // The whole text is built before replace_file is called, so a failure while building it leaves
  // the target untouched.
  platform::replace_file(path, csv_text(entries));
}

// Returns null when the data folder cannot be had, so callers must check it. The file itself is
// not opened here, and trouble with it shows only at the first read or write.
std::shared_ptr<Logbook> logbook_in_data_folder() {
  try {
    return std::make_shared<Logbook>(config::data_dir() / std::string(Logbook::FILE_NAME));
  } catch (const std::exception& error) {
    get_logger().warning("Logbook unavailable (%s); landings are not kept", error.what());
    return nullptr;
  }
}

}  // namespace corvane_skyloom::logbook
