/*
 * Exercises the logbook on real files in a temporary folder, then its text forms: dates, CSV and
 * list rows. Synthetic landings are flown once, cached by number and aircraft, and handed to
 * append or keep. The round-trip checks then open a second Logbook on the same path, so their
 * result comes from the disk and not from what the writing object holds in memory. The damage
 * table edits raw bytes at record offsets gathered while writing. Expected rates and times follow
 * from the landing number, so a change to that recipe changes them too.
 */
#include "corvane_skyloom/logbook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corvane_skyloom/telemetry_journal.h"  // crc32
#include "landing_frames.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace corvane_skyloom::logbook {
namespace {

namespace fs = std::filesystem;
using landing_frames::Approach;
using landing_frames::fly;
using skyloom_test::TempDir;

// Derives the whole landing from n so that neighbours differ: multiples of three have no arrival,
// even numbers carry a verified rate and odd ones a hop. Landing 1, for example, gets time
// 1,797,003,600, arrival EGLL, a contact sink of -120 fpm, a 1.3 G spike, one hop and no verified
// rate.
Entry fly_entry(int n, const std::string& aircraft) {
  Approach a;
  a.final_fpm = -600 - 10 * n;
  a.contact_fpm = -100 - 20 * n;
  a.flare_s = 2;
  a.hold_s = 1;
  a.spikes = {{0, 0.05, 1.2 + 0.1 * n}};
  if (n % 2 == 1) a.hops = {{0.3, 0.5, 2.0}};
  a.crosswind_kt = -3.0 * n;
  const auto frames = fly(a);
  return make_entry(
      1'797'000'000 + 3600 * n, aircraft, n % 3 == 0 ? "" : "EGLL",
      landing::make_report(frames, n % 2 == 0 ? std::optional<int>(-110 - n) : std::nullopt),
      frames);
}

// The same landing each time (flying one takes a while).
Entry landing_entry(int n, const std::string& aircraft = "Cessna 172 Skyhawk") {
  // Keyed by both arguments, because tests fly the same number with different aircraft. The map
  // lasts as long as the process and entries are returned by value, so a test can edit its copy
  // without changing what later calls get.
  static std::map<std::pair<int, std::string>, Entry> flown;
  const auto key = std::make_pair(n, aircraft);
  auto found = flown.find(key);
  if (found == flown.end()) found = flown.emplace(key, fly_entry(n, aircraft)).first;
  return found->second;
}

// Binary mode keeps line-end translation from altering bytes on Windows. A file that cannot be
// opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content, so a shortened image leaves no old tail behind.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes v least significant byte first over four existing bytes: the value 2 at offset 8 becomes
// 02 00 00 00. The string must already reach at + 4, since nothing is grown here.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

class LogbookFile : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / std::string(Logbook::FILE_NAME); }

  // Three landings on the disk; returns where each record starts.
  std::vector<std::size_t> three_landings() {
    Logbook book(path());
    std::vector<std::size_t> starts;
    for (int n = 0; n < 3; ++n) {
      // Taken before the append, because the size of the file so far is the offset of the next
      // record. Before the first append there is no file yet, and that record will follow the
      // header.
      starts.push_back(fs::exists(path()) ? fs::file_size(path()) : Logbook::HEADER_BYTES);
      EXPECT_TRUE(book.append(landing_entry(n)));
    }
    return starts;
  }

  TempDir dir_;
  skyloom_test::LogCapture log_;
};

TEST_F(LogbookFile, AppendedEntriesReadBackTheSame) {
  Logbook book(path());
  EXPECT_TRUE(book.entries().empty());
  // Opening a logbook creates nothing on the disk; the file only comes with the first append.
  EXPECT_FALSE(fs::exists(path()));
  std::vector<Entry> written;
  for (int n = 0; n < 4; ++n) {
    written.push_back(landing_entry(n));
    ASSERT_TRUE(book.append(written.back()));
  }
  EXPECT_EQ(Logbook(path()).entries(), written);
  EXPECT_FALSE(book.problem());
  // Keeps the size check below meaningful: the sample has to come close to the chart's frame
  // limit, or a short landing would pass it easily.
  EXPECT_GE(written[1].frames.size(), landing_view::MAX_CHART_FRAMES - 3);
  EXPECT_EQ(written[1].report.bounces.size(), 1u);
  // What one landing costs on the disk, and the bound the header states.
  const auto bytes = fs::file_size(path());
  EXPECT_LE((bytes - Logbook::HEADER_BYTES) / 4, Logbook::MAX_RECORD_BYTES);
  EXPECT_LT(Logbook::HEADER_BYTES + Logbook::MAX_ENTRIES * Logbook::MAX_RECORD_BYTES, 4'300'000u);
}

TEST_F(LogbookFile, DamagedFilesKeepTheEarlierEntries) {
  struct Row {
    std::string name;
    std::function<void(std::string& file, const std::vector<std::size_t>& starts)> damage;
    // Numbers of the landings that must remain, oldest first. Damage to the middle record must not
    // cost the one after it, hence {0, 2}, even when the length field that leads there is wrong.
    std::vector<int> survivors;
    std::string kept_aside;  // the suffix of the file set aside, if any
  };
  const std::vector<Row> table = {
      {"torn last record", [](std::string& f, auto&) { f.resize(f.size() - 100); }, {0, 1}, ""},
      {"torn in the last record's head",
       [](std::string& f, auto& s) { f.resize(s[2] + 7); },
       {0, 1},
       ""},
      {"flipped byte in the middle record's body",
       [](std::string& f, auto& s) { f[s[1] + 200] ^= 0x10; },
       {0, 2},
       ""},
      {"flipped byte in the middle record's length",
       [](std::string& f, auto& s) { f[s[1] + 5] ^= 0x01; },
       {0, 2},
       ""},
      {"huge length field in the middle record",
       [](std::string& f, auto& s) { put_u32(f, s[1] + 4, 0xFFFFFFFFu); },
       {0, 2},
       ""},
      {"huge length field in the last record",
       [](std::string& f, auto& s) { put_u32(f, s[2] + 4, 0x7FFFFFF0u); },
       {0, 1},
       ""},
      {"garbage after the last record",
       [](std::string& f, auto&) { f += std::string(300, '\x5A'); },
       {0, 1, 2},
       ""},
      {"empty file", [](std::string& f, auto&) { f.clear(); }, {}, ""},
      {"flipped byte in the header", [](std::string& f, auto&) { f[3] ^= 0x40; }, {}, ".damaged"},
      {"another version",
       [](std::string& f, auto&) {
         // The checksum at offset 12 covers the twelve bytes before it, so it is recomputed after
         // the version at offset 8 changes. With a stale checksum this row would test a damaged
         // header instead of another version.
         put_u32(f, 8, 2);
         put_u32(f, 12, crc32(std::string_view(f).substr(0, 12)));
       },
       {},
       ".v2"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // All rows share the fixture's folder, so files that an earlier row left or set aside must go
    // first.
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(dir_.path()))
      fs::remove(item.path(), ignored);
    const auto starts = three_landings();
    std::string file = read_bytes(path());
    row.damage(file, starts);
    write_bytes(path(), file);

    std::vector<Entry> expected;
    for (const int n : row.survivors)
      expected.push_back(landing_entry(n));
    Logbook book(path());
    EXPECT_EQ(book.entries(), expected);
    // A landing appended now follows the survivors, and a fresh read finds them all intact.
    ASSERT_TRUE(book.append(landing_entry(7)));
    expected.push_back(landing_entry(7));
    // The first read may have logged the damage; only the lines of the fresh read below are to be
    // judged.
    log_.clear();
    EXPECT_EQ(Logbook(path()).entries(), expected);
    for (const std::string& line : log_.lines())
      EXPECT_EQ(line.find("damaged"), std::string::npos) << line;
    // The copy set aside must match the damaged image byte for byte, and the problem must still be
    // reported although the append succeeded.
    if (!row.kept_aside.empty()) {
      fs::path aside = path();
      aside += row.kept_aside;
      EXPECT_EQ(read_bytes(aside), file);  // never overwritten
      EXPECT_TRUE(book.problem());
    }
  }
}

TEST_F(LogbookFile, UnreadableFileIsLeftAlone) {
  three_landings();
  const std::string before = read_bytes(path());
  // The injected reader fails while the records on the disk are sound. The book then knows no
  // entries, so it must refuse to append rather than write a file without them; the last check
  // finds all three with the normal reader.
  Logbook book(path(), Logbook::MAX_ENTRIES, [](const fs::path& p, std::uint64_t) -> std::string {
    throw fs::filesystem_error("held by a scanner", p, std::make_error_code(std::errc::io_error));
  });
  EXPECT_TRUE(book.entries().empty());
  EXPECT_FALSE(book.append(landing_entry(5)));
  ASSERT_TRUE(book.problem());
  EXPECT_NE(book.problem()->find("cannot be read"), std::string::npos);
  EXPECT_EQ(read_bytes(path()), before);
  EXPECT_EQ(Logbook(path()).entries().size(), 3u);
}

TEST_F(LogbookFile, KeepsTheNewestWithinTheBound) {
  Logbook book(path(), 3);
  for (int n = 0; n < 6; ++n)
    ASSERT_TRUE(book.append(landing_entry(n)));
  EXPECT_EQ(book.entries(),
            (std::vector<Entry>{landing_entry(3), landing_entry(4), landing_entry(5)}));
  // A file that a larger bound wrote is read down to this one's newest.
  Logbook wide(path(), 10);
  ASSERT_TRUE(wide.append(landing_entry(6)));
  EXPECT_EQ(Logbook(path(), 2).entries(), (std::vector<Entry>{landing_entry(5), landing_entry(6)}));
  // Longer than a bound of one reads (its header and newest records): the newest is read, and an
  // append keeps it.
  ASSERT_GT(fs::file_size(path()), Logbook::HEADER_BYTES + 2 * Logbook::MAX_RECORD_BYTES);
  Logbook narrow(path(), 1);
  EXPECT_EQ(narrow.entries(), (std::vector<Entry>{landing_entry(6)}));
  // Appending under a bound of one drops landing 6 from the disk as well: the read with a bound of
  // ten finds only landing 7.
  ASSERT_TRUE(narrow.append(landing_entry(7)));
  EXPECT_EQ(Logbook(path(), 10).entries(), (std::vector<Entry>{landing_entry(7)}));
}

// A landing is kept at once and told again when the service verified it later: the newest entry
// of that landing is replaced; any other landing is added.
TEST_F(LogbookFile, KeepReplacesOnlyTheNewestSameLanding) {
  Logbook book(path());
  ASSERT_TRUE(book.keep(landing_entry(0)));
  ASSERT_TRUE(book.keep(landing_entry(1)));
  Entry verified = landing_entry(1);
  verified.report.verified_rate_fpm = -97;
  ASSERT_TRUE(book.keep(verified));
  EXPECT_EQ(Logbook(path()).entries(), (std::vector<Entry>{landing_entry(0), verified}));
  // The same time with another aircraft, and an older landing told again, are other landings.
  const Entry other_aircraft = landing_entry(1, "Airbus A320neo");
  ASSERT_TRUE(book.keep(other_aircraft));
  // Landing 0 is in the book already but is not its newest entry, so it is added a second time
  // instead of replacing the first.
  ASSERT_TRUE(book.keep(landing_entry(0)));
  EXPECT_EQ(Logbook(path()).entries(),
            (std::vector<Entry>{landing_entry(0), verified, other_aircraft, landing_entry(0)}));
}

TEST_F(LogbookFile, StoredFormIsWhatReadsBack) {
  // Each edit breaks a different limit of the stored form: text length, encoding, finite numbers
  // and the count of bounces. The append must still succeed and store an adjusted entry.
  Entry odd = landing_entry(1, std::string(400, 'x') + "\xC3\xA9");
  odd.arrival = "EG\xFFLL";  // not UTF-8
  odd.report.peak_g = std::numeric_limits<double>::infinity();
  odd.report.bounces.resize(40);
  odd.frames.push_back({1.0f, std::numeric_limits<float>::quiet_NaN(), 0, 1, true});
  Logbook book(path());
  ASSERT_TRUE(book.append(odd));
  // Read from the book that did the append, which shows that it holds the adjusted entry in memory
  // too, not the one it was given.
  const auto read = book.entries();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0], stored_form(odd));
  EXPECT_EQ(read[0].aircraft.size(), MAX_AIRCRAFT_BYTES);
  EXPECT_EQ(read[0].arrival, "EGLL");
  EXPECT_FALSE(read[0].report.peak_g);
  EXPECT_EQ(read[0].report.bounces.size(), MAX_BOUNCES);
  // Clipping never splits a character.
  const Entry accents = stored_form(landing_entry(0, std::string(255, 'a') + "\xC3\xA9"));
  // The accent takes bytes 256 and 257; clipping leaves 255 bytes rather than half a character.
  EXPECT_EQ(accents.aircraft, std::string(255, 'a'));
}

TEST(LogbookText, DateAndCsv) {
  EXPECT_EQ(date_text(1'797'000'000), "2026-12-11 14:40 UTC");
  EXPECT_EQ(date_text(0), "1970-01-01 00:00 UTC");
  // Times outside the printable range are clamped to its ends: negative ones to 1970, huge ones to
  // the last minute of 9999.
  EXPECT_EQ(date_text(-5), "1970-01-01 00:00 UTC");
  EXPECT_EQ(date_text(INT64_MAX), "9999-12-31 23:59 UTC");

  Entry plain = landing_entry(0);
  const std::string csv = csv_text(std::vector<Entry>{plain});
  const std::string header =
      "\xEF\xBB\xBF"
      "Date (UTC),Aircraft,Arrival,Landing rate (fpm),Rate,Peak G,Bounces,Sink before contact "
      "(fpm),IAS (kt),GS (kt),Pitch (deg),Bank (deg),Sideslip (deg),Headwind (kt),Crosswind "
      "(kt),Crosswind from\r\n";
  ASSERT_EQ(csv.substr(0, header.size()), header);
  // Landing 0 has both rates: the verified -110 fills the landing rate column and the measured
  // -100 the sink before contact. Its arrival is empty, and with a crosswind of 0 the side it
  // comes from is empty too, hence the trailing comma.
  EXPECT_EQ(csv.substr(header.size()),
            "2026-12-11 14:40,Cessna 172 Skyhawk,,-110,verified,1.20,0,-100,128,121,4.5,-1.2,"
            "0.0,7,0,\r\n");
}

TEST(LogbookText, ListRows) {
  Entry bounced = landing_entry(1);
  EXPECT_EQ(list_text(bounced),
            "2026-12-11 15:40 UTC \xC2\xB7 Cessna 172 Skyhawk \xC2\xB7 EGLL \xC2\xB7 -120 fpm "
            "\xC2\xB7 1.30 G \xC2\xB7 1 bounce");
  Entry away = landing_entry(0, "");
  away.report.outcome = landing::Outcome::no_contact;
  // An em dash stands for the missing aircraft and arrival, and "no contact" takes the place of
  // rate, G and bounces.
  EXPECT_EQ(list_text(away),
            "2026-12-11 14:40 UTC \xC2\xB7 \xE2\x80\x94 \xC2\xB7 \xE2\x80\x94 "
            "\xC2\xB7 no contact");
  const std::vector<Entry> three(3, bounced);
  // The result holds indices into the list, counted down from its end; a limit above the size
  // gives all of them.
  EXPECT_EQ(newest_first(three, 2), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(newest_first(three, 10), (std::vector<std::size_t>{2, 1, 0}));
  EXPECT_EQ(list_heading(0, 0), "No landings yet");
  EXPECT_EQ(list_heading(1, 1), "1 landing");
  EXPECT_EQ(list_heading(12, 12), "12 landings");
  EXPECT_EQ(list_heading(50, 1000), "The newest 50 of 1000 landings");
}

// Writes the export that check_logbook_csv.py reads with Python's csv module, to the path in
// SKYLOOM_LOGBOOK_CSV (the test only runs from that script).
TEST(LogbookText, ExportForPython) {
  const char* out = std::getenv("SKYLOOM_LOGBOOK_CSV");
  if (!out) GTEST_SKIP() << "run by check_logbook_csv.py";
  // The names hold what a CSV reader could trip over: a comma with quotes, a line break inside a
  // field, a leading equals sign and non-ASCII text.
  std::vector<Entry> entries = {
      landing_entry(1, "Airbus A320neo, \"Sharklets\""),
      landing_entry(2, "Line one\r\nline two"),
      landing_entry(4, "=HYPERLINK(\"http://x\")"),
      landing_entry(5, "Caf\xC3\xA9 Cr\xC3\xA8me \xE2\x9C\x88"),
  };
  Entry go_around = landing_entry(3, "Go-around");
  go_around.report = landing::Report{};
  go_around.report.outcome = landing::Outcome::no_contact;
  go_around.frames.clear();
  entries.push_back(go_around);
  export_csv(entries, text::path_from_utf8(out));
}

}  // namespace
}  // namespace corvane_skyloom::logbook
