// What a crash leaves behind: the fatal line, the dump's name, the note for the next run and how
// many dumps stay. The handler itself is seen at work under Wine (tests/e2e/e2e_stress.py).
#include "corvane_skyloom/platform/crash_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace corvane_skyloom::platform;

// The code is padded to eight upper-case hex digits, while the offset is lower-case and unpadded:
// 0x5 gives 0x00000005 and offset 0 gives 0x0. An empty module or thread name is replaced by a
// fixed phrase.
TEST(CrashReport, TheFatalLineNamesTheCodeTheModuleTheOffsetAndTheThread) {
  struct Row {
    std::uint32_t code;
    const char* module;
    std::uintptr_t offset;
    const char* thread;
    const char* expected;
  };
  const Row rows[] = {
      {0xC0000005, "CorvaneSkyloom.exe", 0x1a2b, "skyloom-engine",
       "Fatal: exception 0xC0000005 at CorvaneSkyloom.exe+0x1a2b on thread skyloom-engine"},
      // An address outside every module, a thread without a name.
      {0xE0434B59, "", 0x7, "",
       "Fatal: exception 0xE0434B59 at unknown module+0x7 on thread unnamed"},
      {0x5, "ntdll.dll", 0, "main", "Fatal: exception 0x00000005 at ntdll.dll+0x0 on thread main"},
  };
  for (const Row& row : rows) {
    char line[256];
    const std::size_t length =
        format_fatal_line(line, sizeof line, row.code, row.module, row.offset, row.thread);
    // Built from the returned length, not from the ending null, so a length that is off by one
    // fails here.
    EXPECT_EQ(std::string(line, length), row.expected);
  }
}

// The returned length is what was written, without the ending null. A 24-byte buffer holds 23
// characters, which ends the line inside the code, after 0xC000.
TEST(CrashReport, ALineTooLongForItsBufferIsCutAndStillEnded) {
  char line[24];
  const std::size_t length =
      format_fatal_line(line, sizeof line, 0xC0000005, std::string(300, 'm'), 1, "t");
  EXPECT_EQ(length, sizeof line - 1);
  EXPECT_EQ(std::string(line), "Fatal: exception 0xC000");
}

TEST(CrashReport, DumpNamesSortByTimeAndTheOldestGoFirst) {
  char first[96];
  char second[96];
  // The arguments run from year to second, then a number that is not padded. Padding the time
  // fields makes text order equal time order: 031708 sorts before 100200, while a bare 3 would
  // sort after 10.
  format_dump_name(first, sizeof first, 2026, 12, 18, 3, 17, 8, 4411);
  format_dump_name(second, sizeof second, 2026, 12, 18, 10, 2, 0, 12);
  EXPECT_STREQ(first, "skyloom-crash-20261218-031708-4411.dmp");
  EXPECT_LT(std::string(first), std::string(second));

  // Four of these seven names count as dumps. The log, the name with text before the prefix and
  // the one with nothing after it do not: skyloom-crash-.dmp would sort before the dated names and
  // so be the first to go.
  const std::vector<std::string> names = {"skyloom-crash-20261218-100200-12.dmp",
                                          "skyloom.log",
                                          "skyloom-crash-20251101-000000-1.dmp",
                                          "skyloom-crash-20261218-031708-4411.dmp",
                                          "skyloom-crash-20260101-120000-9.dmp",
                                          "notes-skyloom-crash-1.dmp",
                                          "skyloom-crash-.dmp"};
  EXPECT_EQ(dumps_to_remove(names, 3),
            (std::vector<std::string>{"skyloom-crash-20251101-000000-1.dmp"}));
  EXPECT_EQ(dumps_to_remove(names, 2),
            (std::vector<std::string>{"skyloom-crash-20251101-000000-1.dmp",
                                      "skyloom-crash-20260101-120000-9.dmp"}));
  EXPECT_TRUE(dumps_to_remove(names, 10).empty());
}

TEST(CrashReport, TheNoteReadsBackAndAnythingElseIsNoNote) {
  const CrashRecord record{"Fatal: exception 0xC0000005 at a.dll+0x10 on thread main",
                           "C:\\Users\\pilot\\AppData\\Roaming\\Corvane\\Skyloom\\logs\\x.dmp"};
  EXPECT_EQ(parse_crash_note(crash_note_text(record)), record);
  // The handler writes the same layout itself, with Windows' line ends where an editor saved it.
  EXPECT_EQ(parse_crash_note("line: Fatal: exception 0x1 at m+0x0 on thread t\r\ndump: \r\n"),
            (CrashRecord{"Fatal: exception 0x1 at m+0x0 on thread t", ""}));
  // Empty text, a dump without its line, a line that is not a fatal line and bytes that are not
  // UTF-8 each give no record.
  for (const char* text : {"", "dump: x.dmp\n", "line: something else\n", "\xff\xfe"}) {
    EXPECT_EQ(parse_crash_note(text), std::nullopt) << text;
  }
}

TEST(CrashReport, TheLastCrashIsTakenOnceAndRoomIsMadeForTheNextDump) {
  skyloom_test::TempDir folder;
  // Binary mode keeps Windows from turning line feeds into CR LF. The stream is a temporary, so
  // the file is closed and its text written out before the next statement.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder.path() / name, std::ios::binary) << text;
  };
  for (const char* name :
       {"skyloom-crash-20261201-000000-1.dmp", "skyloom-crash-20261202-000000-1.dmp",
        "skyloom-crash-20261203-000000-1.dmp", "skyloom-crash-20261204-000000-1.dmp"}) {
    write(name, "MDMP");
  }
  write("skyloom.log", "kept");
  const CrashRecord record{"Fatal: exception 0xC0000005 at CorvaneSkyloom.exe+0x99 on thread main",
                           (folder.path() / "skyloom-crash-20261204-000000-1.dmp").string()};
  write(std::string(CRASH_NOTE_NAME), crash_note_text(record));

  EXPECT_EQ(take_last_crash(folder.path()), record);
  EXPECT_EQ(take_last_crash(folder.path()), std::nullopt);  // said once
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    left.insert(entry.path().filename().string());
  // The two oldest dumps are gone and so is the note, which is why the second call found nothing.
  // Two dumps stay, so the next one makes three.
  EXPECT_EQ(left, (std::set<std::string>{"skyloom-crash-20261203-000000-1.dmp",
                                         "skyloom-crash-20261204-000000-1.dmp", "skyloom.log"}));
}

TEST(CrashReport, AFolderThatIsNotThereHasNoCrash) {
  skyloom_test::TempDir folder;
  EXPECT_EQ(take_last_crash(folder.path() / "missing"), std::nullopt);
}

}  // namespace
