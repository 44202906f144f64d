// The telemetry journal on disk: its records read back as written, damaged files lose only what is
// damaged, sent marks and compaction, the bound, samples of an earlier run waiting for their
// flight, and a file that cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_skyloom/telemetry_journal.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using corvane_skyloom::TelemetryJournal;
using corvane_skyloom::sim::Sample;
using skyloom_test::LogCapture;
using skyloom_test::TempDir;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Sample sample_at(int second) {
  Sample s;
  s.lat = 51.4700 + second * 1e-4;
  s.lon = -0.4543;
  s.altitude_ft = 1200 - second;
  s.ias_kt = 140;
  s.gs_kt = 138;
  s.vs_fpm = -700 + second;
  s.heading_deg = 270;
  s.on_ground = second % 2 == 0;
  s.aircraft_title = "Airbus A320neo Corvane \xC3\xA9";
  s.engines_running = 2;
  s.engine_count = 2;
  if (second % 3 == 0) s.vs_airborne = std::vector<int>{-720, -700, -650, -12000};
  s.sim_connected = second % 5 != 0;
  s.phase = "descent";
  s.recorded_at = "2026-12-15T10:00:" + std::to_string(10 + second) + ".250000Z";
  s.height_above_ground_ft = 900 - second;
  return s;
}

std::vector<std::string> recorded_at(const std::vector<TelemetryJournal::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries)
    out.push_back(entry.sample.recorded_at);
  return out;
}

std::vector<std::string> seconds(std::initializer_list<int> list) {
  std::vector<std::string> out;
  for (int second : list)
    out.push_back(sample_at(second).recorded_at);
  return out;
}

// Offsets of the records that follow the header, as the file holds them.
std::vector<std::size_t> record_offsets(const std::string& file) {
  std::vector<std::size_t> offsets;
  std::size_t at = TelemetryJournal::HEADER_BYTES;
  while (at + TelemetryJournal::RECORD_HEAD_BYTES <= file.size()) {
    offsets.push_back(at);
    const auto length = static_cast<unsigned char>(file[at]) |
                        static_cast<unsigned char>(file[at + 1]) << 8 |
                        static_cast<unsigned char>(file[at + 2]) << 16 |
                        static_cast<std::size_t>(static_cast<unsigned char>(file[at + 3])) << 24;
    at += TelemetryJournal::RECORD_HEAD_BYTES + length;
  }
  return offsets;
}

void put_u32_at(std::string& file, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    file[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Gives the record at `at` the sequence number `seq`, with its CRC put right.
void renumber(std::string& file, std::size_t at, std::uint64_t seq) {
  for (int i = 0; i < 8; ++i)
    file[at + 4 + i] = static_cast<char>((seq >> (8 * i)) & 0xFF);
  const auto length = static_cast<std::size_t>(static_cast<unsigned char>(file[at])) |
                      static_cast<std::size_t>(static_cast<unsigned char>(file[at + 1])) << 8;
  const std::string_view bytes(file);
  put_u32_at(file, at + 12,
             corvane_skyloom::crc32(bytes.substr(at + TelemetryJournal::RECORD_HEAD_BYTES, length),
                                    corvane_skyloom::crc32(bytes.substr(at, 12))));
}

class JournalTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "telemetry.journal"; }

  // Samples 0 to 4 for flight "F1", on the disk.
  void write_five() {
    TelemetryJournal journal(path());
    for (int second = 0; second < 5; ++second)
      journal.append("F1", sample_at(second));
    ASSERT_TRUE(journal.flush());
  }

  // What a new run finds, once the service has named flight F1.
  std::vector<std::string> reload() {
    TelemetryJournal journal(path());
    journal.confirm_flight("F1");
    return recorded_at(journal.oldest(0, 1000));
  }

  TempDir dir_;
};

TEST(Crc32, KnownValuesAndChaining) {
  EXPECT_EQ(corvane_skyloom::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(corvane_skyloom::crc32(""), 0u);
  EXPECT_EQ(corvane_skyloom::crc32("6789", corvane_skyloom::crc32("12345")), 0xCBF43926u);
}

TEST_F(JournalTest, SamplesReadBackWhole) {
  write_five();
  TelemetryJournal journal(path());
  EXPECT_EQ(journal.awaiting(), 5u);
  EXPECT_THAT(journal.oldest(0, 10), IsEmpty()) << "samples of the last run wait for their flight";
  journal.confirm_flight("F1");
  const auto entries = journal.oldest(0, 10);
  ASSERT_EQ(entries.size(), 5u);
  for (int second = 0; second < 5; ++second) {
    EXPECT_EQ(entries[second].sample, sample_at(second)) << second;
    EXPECT_EQ(entries[second].flight_id, "F1");
  }
  Sample sparse;  // every optional field absent
  sparse.recorded_at = "2026-12-15T10:01:00Z";
  const auto seq = journal.append("F1", sparse);
  const auto last = journal.oldest(0, 10).back();
  EXPECT_EQ(last.seq, seq);
  EXPECT_EQ(last.sample, sparse);
}

// A sample comes back from the journal inside the bounds a fresh reading keeps, whatever the
// record holds (written by a faulty version, or changed by hand with its CRC put right).
TEST_F(JournalTest, SamplesReadBackInsideTheSourcesBounds) {
  struct Row {
    const char* name;
    std::function<void(Sample&)> written;
    std::function<void(Sample&)> read_back;  // applied to the written sample
  };
  const std::vector<Row> rows = {
      {"figures beyond their bounds",
       [](Sample& s) {
         s.altitude_ft = 2147483647;
         s.ias_kt = -5;
         s.gs_kt = 5000;
         s.vs_fpm = -2147483647;
         s.height_above_ground_ft = -90000;
       },
       [](Sample& s) {
         s.altitude_ft = 60000;
         s.ias_kt = 0;
         s.gs_kt = 900;
         s.vs_fpm = -12000;
         s.height_above_ground_ft = -2000;
       }},
      {"heading by whole turns", [](Sample& s) { s.heading_deg = -28; },
       [](Sample& s) { s.heading_deg = 332; }},
      {"a position that is no number",
       [](Sample& s) {
         s.lat = std::numeric_limits<double>::quiet_NaN();
         s.lon = -std::numeric_limits<double>::infinity();
       },
       [](Sample& s) {
         s.lat.reset();
         s.lon.reset();
       }},
      {"trace: newest 40, each bounded",
       [](Sample& s) {
         s.vs_airborne = std::vector<int>(45, -300);
         s.vs_airborne->back() = 99999;
       },
       [](Sample& s) {
         s.vs_airborne = std::vector<int>(40, -300);
         s.vs_airborne->back() = 12000;
       }},
      {"engines", [](Sample& s) { s.engine_count = 12, s.engines_running = 11; },
       [](Sample& s) { s.engine_count = 8, s.engines_running = 8; }},
      {"no engines", [](Sample& s) { s.engine_count = 0, s.engines_running = 0; },
       [](Sample& s) { s.engine_count.reset(), s.engines_running.reset(); }},
      {"title: valid UTF-8, 120 characters",
       [](Sample& s) { s.aircraft_title = "A\xFF" + std::string(130, 'B'); },
       [](Sample& s) { s.aircraft_title = "A" + std::string(119, 'B'); }},
      {"an empty title", [](Sample& s) { s.aircraft_title = ""; },
       [](Sample& s) { s.aircraft_title.reset(); }},
      {"a phase that is no phase word", [](Sample& s) { s.phase = "\xC3"; },
       [](Sample& s) { s.phase = "ground"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(path());
    Sample written = sample_at(0);
    row.written(written);
    {
      TelemetryJournal journal(path());
      journal.append("F1", written);
      ASSERT_TRUE(journal.flush());
    }
    Sample expected = written;
    row.read_back(expected);
    TelemetryJournal journal(path());
    journal.confirm_flight("F1");
    const auto entries = journal.oldest(0, 10);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].sample, expected);
    EXPECT_EQ(corvane_skyloom::sim::within_bounds(entries[0].sample), entries[0].sample);
  }
}

// One damaged file per row: what a new run reads back, and the warning it logs.
struct DamageRow {
  const char* name;
  std::function<void(std::string& file, const std::vector<std::size_t>& records)> damage;
  std::vector<int> kept;
  const char* warning;  // "" when nothing is logged at WARNING
};

TEST_F(JournalTest, DamagedFilesLoseOnlyWhatIsDamaged) {
  const std::vector<DamageRow> rows = {
      {"intact", [](std::string&, const auto&) {}, {0, 1, 2, 3, 4}, ""},
      {"torn tail inside the last body",
       [](std::string& f, const auto&) { f.resize(f.size() - 7); },
       {0, 1, 2, 3},
       "torn tail"},
      {"torn tail inside the last head",
       [](std::string& f, const auto& r) { f.resize(r[4] + 5); },
       {0, 1, 2, 3},
       "torn tail"},
      {"bad CRC in the middle",
       [](std::string& f, const auto& r) { f[r[2] + 20] ^= 0x40; },
       {0, 1, 3, 4},
       "dropped 1 damaged records"},
      {"sequence gap",
       [](std::string& f, const auto& r) { f.erase(r[2], r[3] - r[2]); },
       {0, 1, 3, 4},
       ""},
      {"sequence going back",
       [](std::string& f, const auto& r) { f.append(f.substr(r[1], r[2] - r[1])); },
       {0, 1, 2, 3, 4},
       "dropped 1 damaged records"},
      {"a sequence number no run reaches, whose next would wrap",
       [](std::string& f, const auto& r) { renumber(f, r[3], ~std::uint64_t{0}); },
       {0, 1, 2, 4},
       "dropped 1 damaged records"},
      {"huge length field",
       [](std::string& f, const auto& r) { put_u32_at(f, r[3], 0xFFFFFFF0u); },
       {0, 1, 2},
       "torn tail"},
      {"empty file", [](std::string& f, const auto&) { f.clear(); }, {}, ""},
      {"header only", [](std::string& f, const auto& r) { f.resize(r[0]); }, {}, ""},
      {"not a journal",
       [](std::string& f, const auto&) { f = "{\"samples\": []}"; },
       {},
       "has no valid header"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(path());
    write_five();
    std::string file = skyloom_test::read_file(path());
    row.damage(file, record_offsets(file));
    skyloom_test::write_file(path(), file);

    LogCapture log;
    std::vector<std::string> expected;
    for (int second : row.kept)
      expected.push_back(sample_at(second).recorded_at);
    EXPECT_THAT(reload(), ElementsAreArray(expected));
    bool warned = false;
    for (const auto& line : log.lines())
      warned = warned || line.starts_with("WARNING");
    if (*row.warning == '\0') {
      EXPECT_FALSE(warned) << testing::PrintToString(log.lines());
    } else {
      EXPECT_THAT(log.text(), HasSubstr(row.warning));
    }

    // The run goes on appending after what it kept, and the next run finds both.
    {
      TelemetryJournal journal(path());
      journal.confirm_flight("F1");
      journal.append("F1", sample_at(9));
      ASSERT_TRUE(journal.flush());
    }
    expected.push_back(sample_at(9).recorded_at);
    EXPECT_THAT(reload(), ElementsAreArray(expected));
  }
}

TEST_F(JournalTest, ANewerVersionsFileIsKeptAsideUntouched) {
  write_five();
  std::string file = skyloom_test::read_file(path());
  put_u32_at(file, 8, 2);
  put_u32_at(file, 12, corvane_skyloom::crc32(std::string_view(file).substr(0, 12)));
  skyloom_test::write_file(path(), file);

  LogCapture log;
  EXPECT_THAT(reload(), IsEmpty());
  EXPECT_THAT(log.text(), HasSubstr("was written by another version (2)"));
  EXPECT_EQ(skyloom_test::read_file(fs::path(path()) += ".v2"), file);
}

// A file the journal cannot use at the start is never replaced by a new one, however the run
// goes on: it is kept aside beside the journal, or, when even that fails, left where it is while
// nothing is written.
TEST_F(JournalTest, FilesThatCannotBeUsedAtTheStartAreNeverOverwritten) {
  struct Row {
    const char* name;
    bool unreadable;  // the first read fails (held by a scanner, refused)
    std::uint32_t version;
    bool aside_taken;   // something already stands where the file would be kept aside
    const char* aside;  // the name it is kept aside as
    const char* said;   // what problem() says, in part
  };
  const Row rows[] = {
      {"unreadable, kept aside", true, 1, false, "telemetry.journal.unreadable",
       "the file found at the start cannot be read (held by another program); kept aside as "
       "telemetry.journal.unreadable"},
      {"unreadable, cannot be moved", true, 1, true, "telemetry.journal.unreadable",
       "the file found at the start cannot be read (held by another program) and is left as it "
       "is; not written \xE2\x80\x94 telemetry waits in memory only"},
      {"newer version, kept aside", false, 2, false, "telemetry.journal.v2",
       "the file found at the start was written by another version (2); kept aside as "
       "telemetry.journal.v2"},
      {"newer version, cannot be moved", false, 2, true, "telemetry.journal.v2",
       "was written by another version (2) and is left as it is"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path file = dir.path() / "telemetry.journal";
    const fs::path aside = dir.path() / row.aside;
    {
      TelemetryJournal journal(file);
      for (int second = 0; second < 5; ++second)
        journal.append("F1", sample_at(second));
      ASSERT_TRUE(journal.flush());
    }
    std::string original = skyloom_test::read_file(file);
    if (row.version != TelemetryJournal::VERSION) {
      put_u32_at(original, 8, row.version);
      put_u32_at(original, 12, corvane_skyloom::crc32(std::string_view(original).substr(0, 12)));
      skyloom_test::write_file(file, original);
    }
    if (row.aside_taken) {
      fs::create_directories(aside);  // a folder that is not empty cannot be replaced
      skyloom_test::write_file(aside / "kept", "x");
    }
    int reads = 0;
    const auto read = [&](const fs::path& path, std::uint64_t) {
      if (row.unreadable && reads++ == 0) throw std::runtime_error("held by another program");
      return skyloom_test::read_file(path);
    };

    LogCapture log;
    {
      TelemetryJournal journal(file, TelemetryJournal::MAX_BYTES, read);
      EXPECT_EQ(journal.awaiting(), 0u);
      EXPECT_THAT(journal.problem().value_or(""), HasSubstr(row.said));
      journal.append("F1", sample_at(7));
      const bool written = journal.flush();
      EXPECT_EQ(written, !row.aside_taken);
      journal.clear();
      EXPECT_THAT(journal.problem().value_or(""), HasSubstr(row.said)) << "for the whole run";
    }
    std::size_t warnings = 0;
    for (const auto& line : log.lines())
      warnings += line.starts_with("WARNING") ? 1 : 0;
    EXPECT_EQ(warnings, 1u) << testing::PrintToString(log.lines());
    if (row.aside_taken) {
      EXPECT_EQ(skyloom_test::read_file(file), original) << "left as it was";
    } else {
      EXPECT_EQ(skyloom_test::read_file(aside), original) << "kept aside as it was";
      EXPECT_EQ(fs::file_size(file), TelemetryJournal::HEADER_BYTES) << "a new journal";
    }
  }
}

// A record that goes bad on the disk after the start (another program wrote into the file) is
// lost on its own, once, whether the journal finds it giving samples out or writing the file afresh
// while the last run's samples still wait for their flight; the waiting ones keep waiting.
TEST_F(JournalTest, DamageFoundAfterTheStartLosesThatSampleOnly) {
  enum class Before { nothing, waiting_sample, own_sample };
  struct Row {
    const char* name;
    // What this run adds before the flight is confirmed, and then writes the file afresh:
    // nothing, a sample that waits like the last run's, or one of its own after them.
    Before added;
    std::size_t awaiting_after_flush;
    std::vector<std::string> given_before_confirmed;
    std::vector<std::string> given;
  };
  const Row rows[] = {
      {"given out after the flight is confirmed", Before::nothing, 0, {}, seconds({0, 1, 3, 4})},
      {"written afresh before the flight is confirmed",
       Before::waiting_sample,
       5,
       {},
       seconds({0, 1, 3, 4, 7})},
      {"written afresh with a sample of this run after the waiting ones", Before::own_sample, 4,
       seconds({8}), seconds({0, 1, 3, 4, 8})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(path());
    write_five();
    std::string file = skyloom_test::read_file(path());
    file.append("torn!!!");  // a torn tail: the first flush writes the file afresh
    skyloom_test::write_file(path(), file);

    TelemetryJournal journal(path());
    ASSERT_EQ(journal.awaiting(), 5u);
    file[record_offsets(file)[2] + 20] ^= 0x40;
    skyloom_test::write_file(path(), file);

    LogCapture log;
    if (row.added != Before::nothing) {
      if (row.added == Before::waiting_sample) {
        EXPECT_NE(journal.append_awaiting("F1", sample_at(7)), 0u);
      } else {
        journal.append("F1", sample_at(8));
      }
      ASSERT_TRUE(journal.flush());
      EXPECT_EQ(journal.awaiting(), row.awaiting_after_flush);
      EXPECT_THAT(recorded_at(journal.oldest(0, 10)), ElementsAreArray(row.given_before_confirmed))
          << "the last run's still wait for their flight";
    }
    journal.confirm_flight("F1");
    EXPECT_THAT(recorded_at(journal.oldest(0, 10)), ElementsAreArray(row.given));
    EXPECT_EQ(journal.count_before(0), row.given.size());
    EXPECT_THAT(recorded_at(journal.oldest(0, 10)), ElementsAreArray(row.given));
    int lost_lines = 0;
    for (const auto& line : log.lines())
      lost_lines += line == "WARNING Telemetry journal lost 1 samples it could not read" ? 1 : 0;
    EXPECT_EQ(lost_lines, 1) << testing::PrintToString(log.lines());
    ASSERT_TRUE(journal.flush());
    EXPECT_THAT(reload(), ElementsAreArray(row.given));
  }
}

// The file cannot be read when it is to be written afresh (held by a scanner for a moment): the
// flush fails and the next one tries again; the file is not replaced by what memory holds.
TEST_F(JournalTest, ARewriteThatCannotReadTheFileWaitsForTheNextFlush) {
  write_five();
  std::string file = skyloom_test::read_file(path());
  file.append("torn!!!");
  skyloom_test::write_file(path(), file);
  int reads = 0;
  TelemetryJournal journal(path(), TelemetryJournal::MAX_BYTES,
                           [&](const fs::path& p, std::uint64_t) {
                             if (++reads == 2) throw std::runtime_error("held by a scanner");
                             return skyloom_test::read_file(p);
                           });
  ASSERT_EQ(journal.awaiting(), 5u);
  EXPECT_FALSE(journal.flush());
  EXPECT_EQ(skyloom_test::read_file(path()), file) << "not replaced";
  EXPECT_TRUE(journal.flush());
  EXPECT_THAT(reload(), ElementsAreArray(seconds({0, 1, 2, 3, 4})));
}

TEST_F(JournalTest, SentMarksAndCompaction) {
  TelemetryJournal journal(path());
  std::vector<std::uint64_t> seqs;
  for (int second = 0; second < 6; ++second)
    seqs.push_back(journal.append("F1", sample_at(second)));
  ASSERT_TRUE(journal.flush());
  journal.settle(seqs[0], seqs[2]);
  EXPECT_EQ(journal.count_before(0), 3u);
  EXPECT_EQ(journal.count_before(seqs[4]), 1u);
  EXPECT_THAT(recorded_at(journal.oldest(seqs[5], 10)), ElementsAreArray(seconds({3, 4})));
  ASSERT_TRUE(journal.flush());
  EXPECT_THAT(reload(), ElementsAreArray(seconds({3, 4, 5})));

  journal.settle(seqs[3], seqs[5]);
  ASSERT_TRUE(journal.flush());
  EXPECT_EQ(fs::file_size(path()), TelemetryJournal::HEADER_BYTES) << "all sent: header only";
  EXPECT_THAT(reload(), IsEmpty());

  // A sample sent before the flush never reaches the disk.
  const auto seq = journal.append("F1", sample_at(7));
  journal.settle(seq, seq);
  ASSERT_TRUE(journal.flush());
  EXPECT_EQ(fs::file_size(path()), TelemetryJournal::HEADER_BYTES);

  journal.append("F1", sample_at(8));
  journal.clear();
  EXPECT_EQ(fs::file_size(path()), TelemetryJournal::HEADER_BYTES);
  EXPECT_THAT(reload(), IsEmpty());
}

TEST_F(JournalTest, SamplesOfTheLastRunGoOutOnlyForTheirFlight) {
  {
    TelemetryJournal journal(path());
    journal.append("F1", sample_at(0));
    journal.append("F2", sample_at(1));
    journal.append("F1", sample_at(2));
    ASSERT_TRUE(journal.flush());
  }
  struct Row {
    std::optional<std::string> named;
    std::vector<std::string> given;
    std::size_t dropped;
  };
  const std::vector<Row> rows = {
      {"F1", seconds({0, 2}), 1}, {"F2", seconds({1}), 2}, {"F9", {}, 3}, {std::nullopt, {}, 3}};
  const std::string original = skyloom_test::read_file(path());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.named.value_or("none"));
    skyloom_test::write_file(path(), original);
    TelemetryJournal journal(path());
    const auto confirmed = journal.confirm_flight(row.named);
    EXPECT_EQ(confirmed.dropped, row.dropped);
    EXPECT_EQ(confirmed.kept, row.given.size());
    EXPECT_THAT(recorded_at(journal.oldest(0, 10)), ElementsAreArray(row.given));
    // Only the first naming decides; later ones change nothing.
    EXPECT_EQ(journal.confirm_flight("F2").dropped, 0u);
    ASSERT_TRUE(journal.flush());
    TelemetryJournal next(path());
    EXPECT_EQ(next.awaiting(), row.given.size()) << "the dropped ones are gone from the file";
  }
}

TEST_F(JournalTest, PastItsBoundTheOldestGoWithAWarning) {
  const std::uint64_t bound = 40 * 1024;
  TelemetryJournal journal(path(), bound);
  LogCapture log;
  int second = 0;
  for (; journal.size_bytes() < bound; ++second)
    journal.append("F1", sample_at(second));
  journal.append("F1", sample_at(second));
  ASSERT_TRUE(journal.flush());
  EXPECT_LE(fs::file_size(path()), bound);
  EXPECT_THAT(log.text(), HasSubstr("reached its bound of 40960 bytes; dropped the oldest"));
  const auto kept = journal.oldest(0, 100000);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().sample.recorded_at, sample_at(second).recorded_at) << "the newest stay";
  EXPECT_NE(kept.front().sample.recorded_at, sample_at(0).recorded_at);
}

TEST(JournalBound, HoldsTwoDaysOfSamplesWithTraces) {
  // A sample below 3000 ft with a full trace and a long title is about the largest there is.
  Sample s = sample_at(3);
  s.aircraft_title = std::string(120, 'A');
  s.vs_airborne = std::vector<int>(40, -650);
  TempDir dir;
  TelemetryJournal journal(dir.path() / "telemetry.journal");
  journal.append("3f2b8c1e-7d4a-4b9e-a1c2-0d9e8f7a6b5c", s);
  const std::uint64_t record = journal.size_bytes();
  EXPECT_GE(TelemetryJournal::MAX_BYTES / record, 48u * 3600) << record << " bytes a record";
}

// The file cannot be written: refused for every write here, as a full disk or a read-only
// folder refuses it, or held open without sharing, as another program may hold it on Windows.
class RefuseWrites {
 public:
  explicit RefuseWrites(const fs::path& path)
#ifdef _WIN32
      : held_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (held_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold the file");
  }
  ~RefuseWrites() {
    CloseHandle(held_);
  }

 private:
  HANDLE held_;
#else
      : refused_(path) {
  }

 private:
  skyloom_test::RefusedReplacement refused_;
#endif
};

TEST_F(JournalTest, UnwritableFileWarnsOnceAndRecovers) {
  TelemetryJournal journal(path());
  journal.append("F1", sample_at(0));
  ASSERT_TRUE(journal.flush());
  LogCapture log;
  {
    RefuseWrites refused(path());
    journal.append("F1", sample_at(1));
    EXPECT_FALSE(journal.flush());
    journal.append("F1", sample_at(2));
    EXPECT_FALSE(journal.flush());
    EXPECT_TRUE(journal.problem().has_value());
  }
  int warnings = 0;
  for (const auto& line : log.lines())
    warnings += line.starts_with("WARNING Telemetry journal cannot be written") ? 1 : 0;
  EXPECT_EQ(warnings, 1);
  // What was on the disk before stays; what could not be written is no longer kept.
  EXPECT_THAT(recorded_at(journal.oldest(0, 10)), ElementsAreArray(seconds({0})));

  journal.append("F1", sample_at(3));
  EXPECT_TRUE(journal.flush());
  EXPECT_FALSE(journal.problem().has_value());
  EXPECT_THAT(log.lines(), Contains("INFO Telemetry journal can be written again"));
  EXPECT_THAT(reload(), ElementsAreArray(seconds({0, 3})));
}

TEST_F(JournalTest, MissingFolderIsAProblemNotACrash) {
  TelemetryJournal journal(dir_.path() / "gone" / "telemetry.journal");
  LogCapture log;
  journal.append("F1", sample_at(0));
  EXPECT_FALSE(journal.flush());
  EXPECT_TRUE(journal.problem().has_value());
}

}  // namespace
