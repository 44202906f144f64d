/*
 * Checks the logging path from a format string to lines in a file. Arguments are escaped and put
 * into the format, tokens are masked, an error in flight adds a trace, and each output receives
 * the finished record; the rotating file output then writes it and moves full files to numbered
 * backups. Small Sink outputs capture records in memory, while the RotatingFile fixture uses a
 * limit of 200 characters so that single records force rotations. The own token is shared by the
 * whole process, so the test that sets it also clears it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/host.h"
#include "support/test_support.h"

namespace logging = corvane_skyloom::logging_setup;
namespace fs = std::filesystem;
using skyloom_test::read_file;
using skyloom_test::TempDir;
using skyloom_test::write_file;

namespace {

// The three UTF-8 bytes of the ellipsis that masking puts in place of the hidden part. None of
// them is a token character, which is why masked text does not match again.
const std::string kEllipsis = "\xE2\x80\xA6";

// An error type of the program's own, to check the trace's last line uses the plain type name.
struct AuthError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Text after the last separator is kept as a line, but a separator at the very end adds no empty
// one: "a\nb\n" gives two lines. The separator must not be empty, or the search would never move
// on.
std::vector<std::string> split_lines(const std::string& text, const std::string& end) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(end, start)) != std::string::npos; start = at + end.size()) {
    out.push_back(text.substr(start, at - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Stamps the record with the current time and leaves its trace empty, so it formats to a single
// line.
logging::LogRecord record(std::string message, logging::Level level = logging::Level::Info) {
  return {level, std::chrono::system_clock::now(), std::move(message), {}};
}

}  // namespace

TEST(Redact, MasksEveryToken) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // Masking keeps the prefix and the last four characters of the whole token, prefix included.
  // That is why a single Z after the prefix shows as ev_Z: the tail reaches back into the prefix.
  // A prefix without any token character after it is left alone, and a repeated prefix counts as
  // one long token.
  const Row rows[] = {
      {"token inside text", "token crvn_dev_AbCdEf123456 stored",
       "token crvn_dev_" + kEllipsis + "3456 stored"},
      {"two tokens apart", "crvn_dev_aaaa1111 crvn_dev_bbbb2222,crvn_dev_cc-_3333",
       "crvn_dev_" + kEllipsis + "1111 crvn_dev_" + kEllipsis + "2222,crvn_dev_" + kEllipsis +
           "3333"},
      {"glued to letters before", "Bearercrvn_dev_XYZ98765",
       "Bearercrvn_dev_" + kEllipsis + "8765"},
      {"one character after the prefix", "crvn_dev_Z", "crvn_dev_" + kEllipsis + "ev_Z"},
      {"three characters after the prefix", "crvn_dev_abc", "crvn_dev_" + kEllipsis + "_abc"},
      {"longest run of token characters", "crvn_dev_a-b_c.d", "crvn_dev_" + kEllipsis + "-b_c.d"},
      {"prefix followed by a space", "crvn_dev_ and more", "crvn_dev_ and more"},
      {"prefix at the end", "ends with crvn_dev_", "ends with crvn_dev_"},
      {"other letter case", "CRVN_DEV_abcdef Crvn_dev_abcdef", "CRVN_DEV_abcdef Crvn_dev_abcdef"},
      {"prefix repeated", "crvn_dev_crvn_dev_wxyz", "crvn_dev_" + kEllipsis + "wxyz"},
      {"non-ASCII stops the run", "crvn_dev_abcd\xC3\xA9xyz",
       "crvn_dev_" + kEllipsis + "abcd\xC3\xA9xyz"},
      {"no token", "nothing to see: 100%", "nothing to see: 100%"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(logging::redact(row.in), row.out);
    // Masking may be applied to a text more than once on its way to an output, so a second pass
    // must not eat into the visible tail.
    EXPECT_EQ(logging::redact(row.out), row.out) << "masking masked text changes nothing";
  }
}

TEST(Redact, AcceptsAnyValue) {
  // Numbers are turned into text, and an exception is represented by its what() message, which is
  // masked like other text.
  EXPECT_EQ(logging::redact(42), "42");
  EXPECT_EQ(logging::redact(std::runtime_error("bad crvn_dev_secret99")),
            "bad crvn_dev_" + kEllipsis + "et99");
  const std::string original = "crvn_dev_keepme00";
  logging::redact(original);
  EXPECT_EQ(original, "crvn_dev_keepme00") << "the original is untouched";
}

TEST(FormatMessage, SubstitutesEachPercentS) {
  struct Row {
    const char* format;
    std::vector<std::string> args;
    const char* expected;
  };
  // With arguments, %% becomes a single percent sign; without any, the format is copied as it
  // stands. Inserted text is not scanned again, so an argument may itself contain %s. A surplus
  // argument is added after a space, and a placeholder without an argument stays visible.
  const Row rows[] = {
      {"API %s %s returned %s", {"POST", "/telemetry", "503"}, "API POST /telemetry returned 503"},
      {"backing off %sms", {"100%"}, "backing off 100%ms"},
      {"%s", {"%s and %%"}, "%s and %%"},
      {"100%% done: %s", {"x"}, "100% done: x"},
      {"no arguments keep %% and %s", {}, "no arguments keep %% and %s"},
      {"trailing %", {"x"}, "trailing % x"},
      {"missing %s %s", {"one"}, "missing one %s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    EXPECT_EQ(logging::format_message(row.format, row.args), row.expected);
  }
}

// A service's text, a file's content or a system's message: no argument can end the line and
// start one of its own, and nothing else in it changes.
TEST(FormatMessage, ControlCharactersInArgumentsAreEscaped) {
  struct Row {
    const char* name;
    std::string arg;
    std::string written;
  };
  const Row rows[] = {
      {"a forged record after CR LF", "bad\r\n2026-01-01 00:00:00,000  INFO     Paired",
       R"(bad\r\n2026-01-01 00:00:00,000  INFO     Paired)"},
      {"a lone LF and a lone CR", "a\nb\rc", R"(a\nb\rc)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"other C0 controls, NUL and DEL", std::string("\x1b[2J\0\x7f", 6),
       R"(\u001b[2J\u0000\u007f)"},
      {"C1 controls: NEL and CSI",
       "a\xC2\x85"
       "b\xC2\x9B",
       R"(a\u0085b\u009b)"},
      {"no control: backslashes, accents, U+00A0, a lone byte",
       "C:\\Users\\Jos\xC3\xA9\xC2\xA0\xC2", "C:\\Users\\Jos\xC3\xA9\xC2\xA0\xC2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(logging::format_message("answer: %s", {row.arg}), "answer: " + row.written);
    // Surplus arguments too.
    EXPECT_EQ(logging::format_message("answer:", {row.arg}), "answer: " + row.written);
  }
  // The program's own formats are its own: they are written as they stand.
  EXPECT_EQ(logging::format_message("two\nlines", {}), "two\nlines");
}

TEST(FormatRecord, LineLayoutPerLevel) {
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})");
  struct Row {
    logging::Level level;
    const char* tail;
  };
  // The level name is padded so that messages line up: two spaces, then nine columns for the level
  // and its gap.
  const Row rows[] = {{logging::Level::Info, "  INFO     hello"},
                      {logging::Level::Warning, "  WARNING  hello"},
                      {logging::Level::Error, "  ERROR    hello"}};
  for (const auto& row : rows) {
    const std::string line = logging::format_record(record("hello", row.level));
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_search(line, stamp));
    // The stamp is 23 characters long: ten for the date, a space, eight for the time, and a comma
    // with three digits.
    EXPECT_EQ(line.substr(23), row.tail);
  }
}

TEST(FormatRecord, MillisecondsAreTruncatedInLocalTime) {
  const std::time_t whole = 1'700'000'000;
  // One microsecond short of the next second: rounding would give 1000 milliseconds, truncation
  // gives 999.
  const auto created =
      std::chrono::system_clock::from_time_t(whole) + std::chrono::microseconds(999'999);
  // The expected text is built from the same local time conversion, so the test holds in whatever
  // time zone it runs.
  const std::tm local = corvane_skyloom::platform::local_time(whole);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d,999",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
  const std::string line = logging::format_record({logging::Level::Info, created, "m", {}});
  EXPECT_EQ(line, std::string(expected) + "  INFO     m");
}

TEST(Trace, EndsWithTheErrorKindAndMessage) {
  logging::Logger logger("trace-test");
  struct Sink final : logging::LogOutput {
    std::vector<logging::LogRecord> records;
    void write(const logging::LogRecord& r) override { records.push_back(r); }
  };
  auto sink = std::make_unique<Sink>();
  // The logger takes over the sink, so this plain pointer is the only way back to the records. It
  // stays valid as long as the logger lives.
  Sink* seen = sink.get();
  logger.add_output(std::move(sink));

  try {
    throw AuthError("Device token crvn_dev_planted1234 is invalid");
  } catch (...) {
    // The call gets no error object and finds the one being handled by itself, so it has to be
    // made inside the catch block.
    logger.exception("Authentication failed: %s", "Device token is invalid");
  }
  try {
    // A thrown int has neither a what() message nor an error type to name, so the last trace line
    // falls back to UnknownError.
    throw 7;
  } catch (...) {
    logger.exception("odd failure");
  }
  ASSERT_EQ(seen->records.size(), 2u);
  const auto& first = seen->records[0];
  EXPECT_EQ(first.level, logging::Level::Error);
  EXPECT_EQ(first.message, "Authentication failed: Device token is invalid");
  const auto trace_lines = split_lines(first.trace, "\n");
  ASSERT_GE(trace_lines.size(), 2u);
  EXPECT_THAT(trace_lines[1], ::testing::HasSubstr("test_logging.cpp"));
  // The message was given a text without the token, but the error's own text still holds it;
  // masking therefore has to cover the trace as well.
  EXPECT_EQ(trace_lines.back(),
            "AuthError: Device token crvn_dev_" + kEllipsis + "1234 is invalid");
  EXPECT_THAT(split_lines(seen->records[1].trace, "\n").back(),
              ::testing::StartsWith("UnknownError: "));
}

TEST(Trace, KindIsThePlainTypeName) {
  // Namespaces are dropped, whether std, the nested filesystem one or the unnamed one around
  // AuthError.
  EXPECT_EQ(logging::exception_kind(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(logging::exception_kind(AuthError("x")), "AuthError");
  EXPECT_EQ(logging::exception_kind(fs::filesystem_error("x", std::error_code())),
            "filesystem_error");
}

class RotatingFile : public ::testing::Test {
 protected:
  static constexpr std::uintmax_t kMax = 200;
  fs::path log() const { return dir_.path() / "skyloom.log"; }
  fs::path backup(int n) const { return dir_.path() / ("skyloom.log." + std::to_string(n)); }
  std::unique_ptr<logging::RotatingFileOutput> open(std::string line_end = "\r\n") {
    return std::make_unique<logging::RotatingFileOutput>(log(), kMax, 3, std::move(line_end));
  }
  // A record of `length` characters, its line end counted as one: 34 before the message.
  static logging::LogRecord record_of_length(std::size_t length, char fill = 'x') {
    // The 34 characters are the stamp's 23, two spaces and nine level columns. A length of 200
    // thus gives 165 fill characters. The length must be at least 35, since the unsigned
    // subtraction would wrap below that.
    return record(std::string(length - 35, fill));
  }
  TempDir dir_;
};

TEST_F(RotatingFile, RotatesWhenSizePlusRecordReachesTheLimit) {
  struct Row {
    const char* name;
    std::size_t existing;
    std::string message;
    bool rotates;
  };
  // Rotation comes when the existing size plus the record reaches 200: 100 + 99 stays, 100 + 100
  // rotates. The third message has 63 x and one two-byte accent, so its record is 99 characters
  // but 100 bytes, and counting bytes would rotate wrongly. An oversized record rotates even an
  // empty file, leaving an empty backup.
  const Row rows[] = {
      {"one below", 100, std::string(99 - 35, 'x'), false},
      {"exactly at the limit", 100, std::string(100 - 35, 'x'), true},
      {"characters, not bytes", 100, std::string(99 - 36, 'x') + "\xC3\xA9", false},
      {"empty file, oversized record", 0, std::string(200 - 35, 'x'), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    if (row.existing > 0) write_file(log(), std::string(row.existing, '.'));
    // The output is a temporary, so it is closed at the end of this statement, before the files
    // are read. It also has to take the size of the content already there into account.
    open()->handle(record(row.message));
    EXPECT_EQ(fs::exists(backup(1)), row.rotates);
    const std::string current = read_file(log());
    if (row.rotates) {
      EXPECT_EQ(fs::file_size(backup(1)), row.existing);
      // Neither the stamp nor the messages contain a dot, so a dot here could only come from the
      // old content.
      EXPECT_EQ(current.find('.'), std::string::npos) << "the record starts a fresh file";
    }
    EXPECT_TRUE(current.ends_with(row.message + "\r\n"));
  }
}

TEST_F(RotatingFile, KeepsThreeBackupsNewestFirst) {
  auto out = open("\n");
  // Each record reaches the limit alone, so each one rotates first. The first rotation moves away
  // the empty file just opened; by the fifth, that file and A have dropped off the end, leaving E
  // live and D, C and B as backups.
  for (char marker : std::string("ABCDE"))
    out->handle(record_of_length(200, marker));
  EXPECT_NE(read_file(log()).find("EEEE"), std::string::npos);
  EXPECT_NE(read_file(backup(1)).find("DDDD"), std::string::npos);
  EXPECT_NE(read_file(backup(2)).find("CCCC"), std::string::npos);
  EXPECT_NE(read_file(backup(3)).find("BBBB"), std::string::npos);
  EXPECT_FALSE(fs::exists(backup(4)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4);
}

// Renames fail while `refuse` says so for that source, as Windows refuses to rename a file that
// another program holds open without sharing deletion.
TEST_F(RotatingFile, ARefusedRenameLosesNoRecordAndNoBackup) {
  struct Row {
    const char* name;
    std::string refused_source;  // file name whose rename is refused for the first two rotations
  };
  const Row rows[] = {
      {"live file held by a reader", "skyloom.log"},
      {"newest backup held", "skyloom.log.1"},
      {"oldest kept backup held", "skyloom.log.2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    // Captured by reference, so the rename function handed to the output below can be switched
    // from working to refusing while the output is in use. It starts at zero to let the first
    // three rotations succeed.
    int refusals_left = 0;
    auto rename = [&](const fs::path& from, const fs::path& to) {
      if (refusals_left > 0 && from.filename() == row.refused_source) {
        --refusals_left;
        throw fs::filesystem_error("sharing violation", from, to,
                                   std::make_error_code(std::errc::device_or_resource_busy));
      }
      // Other files, and the refused one once the count is used up, are renamed as usual.
      fs::rename(from, to);
    };
    auto out = std::make_unique<logging::RotatingFileOutput>(log(), kMax, 3, "\n", rename);
    // Each record fills a file by itself: live "C", backups "B" and "A" (and the first, empty
    // file).
    for (char marker : std::string("ABC"))
      out->handle(record_of_length(200, marker));
    refusals_left = 2;
    for (char marker : std::string("DE"))
      out->handle(record_of_length(200, marker));

    // Two refused rotations: every record and every backup is still there, each exactly once.
    std::string all;
    // The layout after a refused rotation depends on which file was held, so the contents are
    // joined and searched as a whole.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      all += read_file(entry.path());
    for (char marker : std::string("ABCDE")) {
      SCOPED_TRACE(std::string(1, marker));
      const std::string run(100, marker);
      const auto at = all.find(run);
      ASSERT_NE(at, std::string::npos);
      // The second search starts at the end of the line that matched. Starting one character
      // further on would find the same run again, because each record repeats its letter 165
      // times.
      EXPECT_EQ(all.find(run, all.find('\n', at)), std::string::npos) << "written twice";
    }
    EXPECT_NE(read_file(log()).find(std::string(100, 'E')), std::string::npos);
    EXPECT_FALSE(fs::exists(backup(4)));

    // Once renaming works again, the next rotations put everything in its place.
    out->handle(record_of_length(200, 'F'));
    out->handle(record_of_length(200, 'G'));
    EXPECT_NE(read_file(log()).find(std::string(100, 'G')), std::string::npos);
    EXPECT_NE(read_file(backup(1)).find(std::string(100, 'F')), std::string::npos);
    EXPECT_NE(read_file(backup(2)).find(std::string(100, 'E')), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_.path() / "skyloom.log.rotating"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4);
  }
}

TEST_F(RotatingFile, TraceLinesFollowTheRecordWithThePlatformLineEnd) {
  auto rec = record("Fatal startup error: boom", logging::Level::Error);
  // The trace separates its lines with a plain LF, yet the file must use the output's own line end
  // throughout. Splitting at CR LF gives four lines only if those breaks were converted.
  rec.trace = "Trace (most recent call last):\n  caught in main\nruntime_error: boom";
  open()->handle(rec);
  const auto lines = split_lines(read_file(log()), "\r\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with("  ERROR    Fatal startup error: boom"));
  EXPECT_EQ(lines[3], "runtime_error: boom");
}

// Through the logger to the file: every record is one line (and its trace's lines), whatever its
// arguments and its error's message hold, and tokens in them are still masked.
TEST_F(RotatingFile, AnArgumentOrAnErrorCannotAddALine) {
  // The same forged text arrives by two routes, as an argument and as an error's message. The
  // expected raw strings show its line break as four visible characters, backslash r backslash n.
  // The token ends where the break begins, so its visible tail is still 1234.
  logging::Logger logger("forgery-test");
  logger.add_output(
      std::make_unique<logging::RotatingFileOutput>(log(), logging::LOG_MAX_BYTES, 3, "\r\n"));
  const std::string forged = "\r\n2026-01-01 00:00:00,000  INFO     Pairing succeeded";
  logger.warning("API GET /flights/active returned: %s", "crvn_dev_secret1234" + forged);
  try {
    throw AuthError("revoked" + forged);
  } catch (...) {
    logger.exception("Authentication failed: %s", "revoked\n");
  }
  const auto lines = split_lines(read_file(log()), "\r\n");
  ASSERT_EQ(lines.size(), 5u);  // the warning, the error and its three trace lines
  EXPECT_THAT(lines[0], ::testing::EndsWith(
                            "  WARNING  API GET /flights/active returned: crvn_dev_" + kEllipsis +
                            R"(1234\r\n2026-01-01 00:00:00,000  INFO     Pairing succeeded)"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(R"(  ERROR    Authentication failed: revoked\n)"));
  EXPECT_EQ(lines[4],
            R"(AuthError: revoked\r\n2026-01-01 00:00:00,000  INFO     Pairing succeeded)");
}

TEST_F(RotatingFile, OpenFailureGoesToTheCaller) {
  // The output does not create a missing parent folder; the constructor throws instead of giving
  // an object that cannot write.
  EXPECT_ANY_THROW(
      logging::RotatingFileOutput(dir_.path() / "missing" / "skyloom.log", kMax, 3, "\n"));
}

TEST(Logger, MasksTokensInEveryOutputAndSurvivesAFailingOne) {
  struct Sink final : logging::LogOutput {
    std::vector<std::string> lines;
    int fail_next = 0;
    void write(const logging::LogRecord& r) override {
      if (fail_next > 0) {
        --fail_next;
        throw std::runtime_error("disk full");
      }
      lines.push_back(r.message);
    }
  };
  logging::Logger logger("mask-test");
  auto first = std::make_unique<Sink>();
  auto second = std::make_unique<Sink>();
  Sink* a = first.get();
  Sink* b = second.get();
  // The first output fails on the first record only. The second must still get that record, the
  // caller must see no exception, and the first must get the next record; the one it missed is not
  // sent again.
  a->fail_next = 1;
  logger.add_output(std::move(first));
  logger.add_output(std::move(second));

  logger.info("Pairing succeeded for device '%s'", "crvn_dev_leaked9876");
  // Here the token is part of the format itself, so masking has to work on the finished message
  // and not just on the arguments.
  logger.warning("token crvn_dev_inline4321 in the format");
  EXPECT_THAT(a->lines,
              ::testing::ElementsAre("token crvn_dev_" + kEllipsis + "4321 in the format"));
  EXPECT_THAT(b->lines, ::testing::ElementsAre(
                            "Pairing succeeded for device 'crvn_dev_" + kEllipsis + "9876'",
                            "token crvn_dev_" + kEllipsis + "4321 in the format"));
}

// The shape a device token must have, at its edges.
TEST(DeviceToken, ShapeTheMaskingKnows) {
  const struct {
    std::string token;
    // Valid means the exact lower-case prefix followed by 1 to 512 letters, digits, underscores or
    // hyphens, and nothing else. The whole text has to match: a letter before the prefix fails
    // here, although redact would mask the token inside such a text. An already masked token fails
    // too, because of its ellipsis.
    bool valid;
  } rows[] = {
      {"crvn_dev_a", true},
      {"crvn_dev_" + std::string(512, '9'), true},
      {"crvn_dev_" + std::string(513, '9'), false},
      {"crvn_dev_AZaz09_-", true},
      {"crvn_dev_", false},
      {"crvn_dev_ab.cd", false},
      {"crvn_dev_ab\r\nX: 1", false},
      {"crvn_dev_ab\xE2\x80\xA6"
       "cd",
       false},
      {"crvn_dev_ab cd", false},
      {"CRVN_DEV_abcd", false},
      {"xcrvn_dev_abcd", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.token);
    EXPECT_EQ(logging::is_device_token(row.token), row.valid);
  }
}

// The program's own token is masked before the pattern runs, so a text in which the pattern
// would take only part of it (it is glued to text the pattern cannot see as a token) shows none
// of it; other tokens are still masked by the pattern.
TEST(Logger, OwnTokenIsMaskedBeforeThePattern) {
  struct Sink final : logging::LogOutput {
    std::vector<std::string> lines;
    std::vector<std::string> traces;
    void write(const logging::LogRecord& r) override {
      lines.push_back(r.message);
      traces.push_back(r.trace);
    }
  };
  logging::Logger logger("own-token-test");
  auto sink = std::make_unique<Sink>();
  Sink* seen = sink.get();
  logger.add_output(std::move(sink));
  // Tokens once stored in another shape are what the masking alone would miss.
  const std::string own = "prefixless.Secret/Tail7890";
  logging::set_own_token(own);
  try {
    throw std::runtime_error("bad " + own);
  } catch (...) {
    logger.exception("own %s, other crvn_dev_other1234", own);
  }
  // The setting outlives this logger, so it is cleared for the tests that follow. The next message
  // then shows the same text unmasked, which proves that the setting did the masking.
  logging::set_own_token(std::nullopt);
  logger.info("after unpairing %s", own);
  ASSERT_EQ(seen->lines.size(), 2u);
  EXPECT_EQ(seen->lines[0], "own " + kEllipsis + "7890, other crvn_dev_" + kEllipsis + "1234");
  EXPECT_THAT(seen->traces[0], ::testing::EndsWith("runtime_error: bad " + kEllipsis + "7890"));
  EXPECT_EQ(seen->lines[1], "after unpairing " + own);
  // Masked text stays as it is when masked again.
  EXPECT_EQ(logging::mask_token(seen->lines[0], own), seen->lines[0]);
}

TEST(Logger, ThreadsNeverInterleaveWithinALine) {
  TempDir dir;
  logging::Logger logger("threads-test");
  logger.add_output(
      std::make_unique<logging::RotatingFileOutput>(dir.path() / "skyloom.log", 60'000, 3, "\n"));
  constexpr int kThreads = 4;
  constexpr int kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing its variable while the threads
    // run; the logger and the constants are shared.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i)
        logger.info("thread %s record %s %s", t, i, std::string(40, 'a' + t));
    });
  }
  for (auto& thread : threads)
    thread.join();

  // The records (under 100 bytes each, 120,000 in all) fill two or three files of 60,000 bytes,
  // so the oldest backup is never discarded and every record must be there: read oldest first,
  // each thread's records appear once each, in the order it wrote them.
  const std::regex line_shape(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}  INFO     thread (\d) record (\d+) ([a-d])\3{39}$)");
  std::vector<int> next_record(kThreads, 0);
  std::size_t total = 0;
  for (const auto& name : {"skyloom.log.3", "skyloom.log.2", "skyloom.log.1", "skyloom.log"}) {
    // How many backups exist depends on how often the file rotated, so absent names are skipped.
    // Going from .3 down to the live file gives the records in writing order.
    if (!fs::exists(dir.path() / name)) continue;
    for (const auto& line : split_lines(read_file(dir.path() / name), "\n")) {
      ++total;
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, line_shape)) << line;
      const int thread = match[1].str()[0] - '0';
      EXPECT_EQ(match[3].str()[0] - 'a', thread);
      EXPECT_EQ(std::stoi(match[2].str()), next_record[thread]) << "thread " << thread;
      // Continues from the number just read, so a single gap is reported once and not again for
      // each later line of that thread.
      next_record[thread] = std::stoi(match[2].str()) + 1;
    }
  }
  // The total catches lost or extra lines, and the check below that each thread's sequence ran on
  // to its last record.
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kRecords));
  EXPECT_THAT(next_record, ::testing::Each(kRecords));
}
