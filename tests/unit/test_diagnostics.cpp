/*
 * Checks the diagnostics report from the facts that go in to the text that comes out. A Snapshot,
 * a device token, a simulator error, a device name and a request trail go into collect_report,
 * which asks a Sources object of callbacks for the rest and returns ordered label and value rows;
 * format_report then lays these out as text. Most tests use fixed callbacks and replace single
 * ones to force a case, so their results do not depend on the machine. The live tests at the end
 * build real services instead and work on a temporary data folder and, on Windows, the Run key.
 * The smaller helpers for build type, landing rate, failed reads and changed lines are also tested
 * directly.
 */
#include "corvane_skyloom/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/config.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/run_key.h"
#include "corvane_skyloom/platform/services.h"
#include "corvane_skyloom/sim_source.h"
#include "corvane_skyloom/startup.h"
#include "corvane_skyloom/text.h"
#include "support/fake_sim_source.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvane_skyloom::ActiveFlight;
using corvane_skyloom::SkyloomApi;
using corvane_skyloom::Snapshot;
using corvane_skyloom::State;
using namespace corvane_skyloom::diagnostics;

// The em dash as its three UTF-8 bytes, to be joined into expected values.
const std::string kDash = "\xE2\x80\x94";

// Blank lines inside the text are kept as empty strings, but a line feed at the very end adds no
// element. A test that cares about a trailing line feed has to look at the text itself.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// Returns the first row with this label. A missing label records a failure before the empty string
// is returned, so a test that expects an empty value cannot pass by accident.
std::string value_of(const Report& report, const std::string& label) {
  for (const auto& [l, v] : report) {
    if (l == label) return v;
  }
  ADD_FAILURE() << "no row " << label;
  return {};
}

// The packaged flag is left at its default, which the "development build" row relies on.
HostFacts fixed_host() {
  HostFacts host;
  host.runtime = "GCC 12.2 (MinGW-w64)";
  host.os_name = "Windows";
  host.os_release = "10.0.19045";
  return host;
}

// Each fact is a callback, so a test can swap one, make it throw or notice whether it was called.
// No last_crash is set here, and the report then has no "Last run" row.
Sources fixed_sources() {
  Sources sources;
  sources.api_base = [] { return std::string("https://api.corvane.com"); };
  sources.storage_backend = [] { return std::string("Windows Credential Manager"); };
  sources.start_with_windows = [] { return std::string("Enabled"); };
  sources.log_folder = [] { return fs::path("/data/Corvane/Skyloom/logs"); };
  sources.host = [] { return fixed_host(); };
  return sources;
}

// The id is shown as CRVN- and its first five characters in upper case with the hyphens left out:
// ab12-cd34-ef56 becomes CRVN-AB12C. Type and registration are optional, and an empty registration
// is left out just as an absent one is.
ActiveFlight flight(std::optional<std::string> type, std::optional<std::string> registration) {
  ActiveFlight f;
  f.id = "ab12-cd34-ef56";
  f.dep_icao = "EGLL";
  f.arr_icao = "LFPG";
  f.aircraft_type = std::move(type);
  f.registration = std::move(registration);
  return f;
}

TEST(DiagnosticsFormat, RowsRuleAlignmentAndClosingLine) {
  const Report report = collect_report(Snapshot{}, std::nullopt, std::nullopt, "FLIGHT-PC",
                                       std::nullopt, fixed_sources());
  const std::vector<std::string> labels = {
      "Skyloom version",     "Build type",           "Runtime",
      "Device name",         "Pairing status",       "Token storage",
      "Device status",       "MSFS connection",      "SimConnect",
      "Skyloom state",       "Active flight",        "API base",
      "API connection",      "Last request started", "Last endpoint contacted",
      "Last HTTP status",    "Last request failure", "Last API error",
      "Last telemetry sent", "Telemetry totals",     "Last server response",
      "Verified landing",    "Start with Windows",   "Log folder"};
  std::vector<std::string> got;
  for (const auto& row : report)
    got.push_back(row.first);
  // Compares the whole list, so a row that is added, dropped or moved fails here and the list
  // above has to change with it.
  EXPECT_EQ(got, labels);

  const std::string text = format_report(report);
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u + 24u + 2u);
  EXPECT_EQ(lines[0], "Corvane Skyloom diagnostics");
  // The rule is 28 dashes longer than the label column. The longest label, "Last endpoint
  // contacted", has 23 characters; two spaces of gap make the column 25, and 25 + 28 = 53.
  EXPECT_EQ(lines[1], std::string(53, '-'));
  for (std::size_t i = 0; i < report.size(); ++i) {
    SCOPED_TRACE(report[i].first);
    // Every value starts at the 26th character.
    EXPECT_EQ(lines[2 + i].substr(0, 25),
              report[i].first + std::string(25 - report[i].first.size(), ' '));
    EXPECT_EQ(lines[2 + i].substr(25), report[i].second);
  }
  EXPECT_EQ(lines[26], "");
  EXPECT_EQ(lines[27], "No secrets are shown. Device tokens are masked.");
  // Checked on the text itself, since lines_of gives the same lines with or without a line feed at
  // the end.
  EXPECT_NE(text.back(), '\n');
}

TEST(DiagnosticsFormat, WidthFollowsTheLongestLabelInCharactersAndValuesStayUnchanged) {
  // "Zürich" is six characters in seven bytes; a value with a line feed continues as it is.
  const Report report = {{"Zürich", "a"}, {"ab", "first\nsecond"}};
  // Counted in characters the column is 6 + 2 = 8, so the rule has 8 + 28 = 36 dashes and "ab"
  // gets six spaces. Counting bytes would give a column of 9. The second line of a value is not
  // indented.
  EXPECT_EQ(format_report(report), "Corvane Skyloom diagnostics\n" + std::string(36, '-') +
                                       "\nZürich  a\nab      first\nsecond\n\n"
                                       "No secrets are shown. Device tokens are masked.");
}

// One input set and the single row it is meant to affect. In the optional fields {} means absent,
// while "" or an empty Trail means present but empty; both kinds appear because the report has to
// treat them alike.
struct RowCase {
  const char* name;
  std::function<void(Snapshot&)> change;
  std::optional<std::string> token;
  std::optional<std::string> sim_error;
  std::optional<SkyloomApi::Trail> trail;
  std::string label;
  std::string expected;
};

TEST(DiagnosticsRows, ValuesFollowTheirInputs) {
  const auto none = [](Snapshot&) {};
  // Only the last four characters, WXYZ, may appear in the "Pairing status" row, after an
  // ellipsis.
  const std::string token = "crvn_dev_0123456789abcdefWXYZ";
  // The SimConnect cases fix an order of precedence. A connection wins over an error text, then
  // the snapshot's own error wins over the one passed in, and an empty text counts as no error,
  // which leaves "MSFS not detected".
  const std::vector<RowCase> cases = {
      {"version",
       none,
       {},
       {},
       {},
       "Skyloom version",
       std::string(corvane_skyloom::VERSION) + " (test build)"},
      {"build type", none, {}, {}, {}, "Build type", "development build"},
      {"runtime", none, {}, {}, {}, "Runtime", "GCC 12.2 (MinGW-w64) on Windows 10.0.19045"},
      {"device name", none, {}, {}, {}, "Device name", "FLIGHT-PC"},
      {"not paired", none, {}, {}, {}, "Pairing status", "Not paired (no device token stored)"},
      {"empty token", none, "", {}, {}, "Pairing status", "Not paired (no device token stored)"},
      {"paired",
       none,
       token,
       {},
       {},
       "Pairing status",
       "Paired " + kDash + " paired (\xE2\x80\xA6WXYZ)"},
      {"storage without token", none, {}, {}, {}, "Token storage", "none"},
      {"storage with token", none, token, {}, {}, "Token storage", "Windows Credential Manager"},
      {"authorised",
       [](Snapshot& s) { s.authenticated = true; },
       {},
       {},
       {},
       "Device status",
       "authorised"},
      {"revoked",
       [](Snapshot& s) { s.state = State::AUTH_ERROR; },
       {},
       {},
       {},
       "Device status",
       "unauthorised / revoked"},
      {"unconfirmed",
       [](Snapshot& s) { s.state = State::STREAMING; },
       {},
       {},
       {},
       "Device status",
       "not yet confirmed by server"},
      {"sim connected",
       [](Snapshot& s) { s.sim_connected = true; },
       {},
       {},
       {},
       "MSFS connection",
       "connected"},
      {"sim not connected", none, {}, {}, {}, "MSFS connection", "not connected"},
      {"streaming",
       [](Snapshot& s) {
         // Both fields are needed: a connection without a sample reads "connected, no data yet". A
         // default Sample is enough, as its presence is what counts.
         s.sim_connected = true;
         s.last_sample = corvane_skyloom::sim::Sample{};
       },
       {},
       {},
       {},
       "SimConnect",
       "streaming data"},
      {"streaming from MSFS 2024",
       [](Snapshot& s) {
         s.sim_connected = true;
         s.last_sample = corvane_skyloom::sim::Sample{};
         s.simulator_version = 12;
       },
       {},
       {},
       {},
       "SimConnect",
       "streaming data (MSFS 2024, version 12)"},
      {"connected to MSFS 2020, no data",
       [](Snapshot& s) {
         s.sim_connected = true;
         s.simulator_version = 11;
       },
       {},
       {},
       {},
       "SimConnect",
       "connected, no data yet (MSFS 2020, version 11)"},
      {"an unknown simulator",
       [](Snapshot& s) {
         // 11 and 12 are shown with a product name. Another number is still shown, but as a bare
         // simulator version, so a newer simulator does not get a wrong name.
         s.sim_connected = true;
         s.simulator_version = 13;
       },
       {},
       {},
       {},
       "SimConnect",
       "connected, no data yet (simulator version 13)"},
      {"a version without a connection is not shown",
       [](Snapshot& s) { s.simulator_version = 12; },
       {},
       {},
       {},
       "SimConnect",
       "unavailable " + kDash + " MSFS not detected"},
      {"connected no data",
       [](Snapshot& s) { s.sim_connected = true; },
       {},
       "ignored",
       {},
       "SimConnect",
       "connected, no data yet"},
      {"no error anywhere",
       none,
       {},
       {},
       {},
       "SimConnect",
       "unavailable " + kDash + " MSFS not detected"},
      {"empty errors",
       [](Snapshot& s) { s.sim_error = ""; },
       {},
       "",
       {},
       "SimConnect",
       "unavailable " + kDash + " MSFS not detected"},
      {"source error",
       none,
       {},
       "MSFS not running",
       {},
       "SimConnect",
       "unavailable " + kDash + " MSFS not running"},
      {"snapshot error first",
       [](Snapshot& s) { s.sim_error = "SimConnect.dll missing"; },
       {},
       "MSFS not running",
       {},
       "SimConnect",
       "unavailable " + kDash + " SimConnect.dll missing"},
      {"state",
       [](Snapshot& s) { s.state = State::STREAMING; },
       {},
       {},
       {},
       "Skyloom state",
       "Telemetry Streaming"},
      {"no flight", none, {}, {}, {}, "Active flight", "none"},
      {"flight bare",
       [](Snapshot& s) { s.flight = flight(std::nullopt, ""); },
       {},
       {},
       {},
       "Active flight",
       "CRVN-AB12C  EGLL \xE2\x86\x92 LFPG"},
      {"flight type only",
       [](Snapshot& s) { s.flight = flight("A320", std::nullopt); },
       {},
       {},
       {},
       "Active flight",
       "CRVN-AB12C  EGLL \xE2\x86\x92 LFPG  A320"},
      {"flight full",
       [](Snapshot& s) { s.flight = flight("A320", "G-EUPT"); },
       {},
       {},
       {},
       "Active flight",
       "CRVN-AB12C  EGLL \xE2\x86\x92 LFPG  A320 G-EUPT"},
      {"api base", none, {}, {}, {}, "API base", "https://api.corvane.com"},
      {"api reachable", none, {}, {}, {}, "API connection", "reachable"},
      {"api unreachable",
       [](Snapshot& s) { s.api_ok = false; },
       {},
       {},
       {},
       "API connection",
       "unreachable " + kDash + " retrying"},
      {"no trail started", none, {}, {}, {}, "Last request started", "no request yet"},
      {"empty trail endpoint",
       none,
       {},
       {},
       SkyloomApi::Trail{},
       "Last endpoint contacted",
       "none"},
      {"no trail status", none, {}, {}, {}, "Last HTTP status", "none"},
      {"no trail failure", none, {}, {}, {}, "Last request failure", "none"},
      {"trail started",
       none,
       {},
       {},
       SkyloomApi::Trail{{"started", "14:03:07"}},
       "Last request started",
       "14:03:07"},
      {"trail endpoint",
       none,
       {},
       {},
       SkyloomApi::Trail{{"endpoint", "POST https://api.corvane.com/api/public/skyloom/telemetry"}},
       "Last endpoint contacted",
       "POST https://api.corvane.com/api/public/skyloom/telemetry"},
      {"trail status",
       none,
       {},
       {},
       SkyloomApi::Trail{{"status", "HTTP 429"}},
       "Last HTTP status",
       "HTTP 429"},
      {"trail failure",
       none,
       {},
       {},
       SkyloomApi::Trail{{"failure", "request timed out"}},
       "Last request failure",
       "request timed out"},
      {"no api error",
       [](Snapshot& s) { s.last_api_error = ""; },
       {},
       {},
       {},
       "Last API error",
       "none"},
      {"api error",
       [](Snapshot& s) { s.last_api_error = "server error 503"; },
       {},
       {},
       {},
       "Last API error",
       "server error 503"},
      {"never sent", none, {}, {}, {}, "Last telemetry sent", "never"},
      {"sent",
       [](Snapshot& s) { s.last_telemetry_at = "2024-05-01T10:00:00Z"; },
       {},
       {},
       {},
       "Last telemetry sent",
       "2024-05-01T10:00:00Z"},
      {"totals",
       [](Snapshot& s) {
         s.samples_sent = 1234;
         s.packets_sent = 21;
       },
       {},
       {},
       {},
       "Telemetry totals",
       "1234 samples \xC2\xB7 21 uploads"},
      {"no server response",
       [](Snapshot& s) { s.last_server_response = ""; },
       {},
       {},
       {},
       "Last server response",
       "none yet"},
      {"server response",
       [](Snapshot& s) { s.last_server_response = "accepted 60"; },
       {},
       {},
       {},
       "Last server response",
       "accepted 60"},
      {"no landing", none, {}, {}, {}, "Verified landing", "no verified landing this session"},
      {"empty completed flight",
       [](Snapshot& s) {
         // The empty flight name decides the row: the rate beside it is ignored, so no landing
         // appears without a flight.
         s.completed_flight = "";
         s.landing_rate_fpm = -100.0;
       },
       {},
       {},
       {},
       "Verified landing",
       "no verified landing this session"},
      {"landing without rate",
       [](Snapshot& s) { s.completed_flight = "CRVN-AB12C"; },
       {},
       {},
       {},
       "Verified landing",
       "CRVN-AB12C (landing could not be verified)"},
      {"landing rate toward zero",
       [](Snapshot& s) {
         // The fraction is dropped, not rounded: -612.7 shows as -612, where rounding would give
         // -613.
         s.completed_flight = "CRVN-AB12C";
         s.landing_rate_fpm = -612.7;
       },
       {},
       {},
       {},
       "Verified landing",
       "CRVN-AB12C @ -612 fpm"},
      {"landing rate not a number",
       [](Snapshot& s) {
         // A rate that is not a number reads the same as a missing one. It must be caught before
         // the conversion, because turning NaN into an integer is undefined in C++.
         s.completed_flight = "CRVN-AB12C";
         s.landing_rate_fpm = std::numeric_limits<double>::quiet_NaN();
       },
       {},
       {},
       {},
       "Verified landing",
       "CRVN-AB12C (landing could not be verified)"},
      {"start with windows", none, {}, {}, {}, "Start with Windows", "Enabled"},
      {"log folder",
       none,
       {},
       {},
       {},
       "Log folder",
       corvane_skyloom::text::path_to_utf8(fs::path("/data/Corvane/Skyloom/logs"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new snapshot for each case, so a change made by one case cannot reach the next.
    Snapshot snapshot;
    c.change(snapshot);
    const Report report =
        collect_report(snapshot, c.token, c.sim_error, "FLIGHT-PC", c.trail, fixed_sources());
    EXPECT_EQ(value_of(report, c.label), c.expected);
  }
}

TEST(DiagnosticsRows, NotPairedReadsNoStoreWhateverItHolds) {
  Sources sources = fixed_sources();
  bool store_read = false;
  // The flag records whether collect_report called this callback. Without a token the row has to
  // be "none" with no call made, even though the callback would give a name.
  sources.storage_backend = [&] {
    store_read = true;
    return std::string("Windows Credential Manager");
  };
  const Report report =
      collect_report(Snapshot{}, std::nullopt, std::nullopt, "PC", std::nullopt, sources);
  EXPECT_EQ(value_of(report, "Token storage"), "none");
  EXPECT_FALSE(store_read);
}

TEST(DiagnosticsRows, ALastRunThatCrashedHasARowAfterTheLogFolder) {
  using corvane_skyloom::platform::CrashRecord;
  const std::string line =
      "Fatal: exception 0xC0000005 at CorvaneSkyloom.exe+0x1a2b on thread main";
  struct Row {
    std::optional<CrashRecord> crash;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt},
      {CrashRecord{line, "C:\\logs\\skyloom-crash-20261218-031708-40.dmp"},
       "crashed " + kDash + " " + line + "; dump: C:\\logs\\skyloom-crash-20261218-031708-40.dmp"},
      {CrashRecord{line, ""}, "crashed " + kDash + " " + line + "; no dump could be written"},
  };
  for (const Row& row : rows) {
    Sources sources = fixed_sources();
    // Captures the loop's row by reference, which holds because sources and the report are both
    // used up within the same pass.
    sources.last_crash = [&] { return row.crash; };
    const Report report =
        collect_report(Snapshot{}, std::nullopt, std::nullopt, "PC", std::nullopt, sources);
    const auto found = std::find_if(report.begin(), report.end(),
                                    [](const auto& r) { return r.first == "Last run"; });
    // No crash means no row at all, not a row that says "none". The ASSERT below then stops the
    // test before the end iterator could be dereferenced.
    if (!row.expected) {
      EXPECT_EQ(found, report.end());
      continue;
    }
    ASSERT_NE(found, report.end());
    EXPECT_EQ(found->second, *row.expected);
    // The row has to come directly after "Log folder", so that it extends the usual 24 rows
    // without moving them.
    EXPECT_EQ((found - 1)->first, "Log folder");
  }
}

TEST(DiagnosticsRows, SimulatorErrorIsReadFromTheSource) {
  struct FailingSource : corvane_skyloom::sim::FakeSimSource {
    // Gives the fake no samples and a connection that does not succeed, so connect() leaves an
    // error text behind.
    FailingSource() : FakeSimSource({}, false) {}
  } source;
  // Before the first connect() there is no error, and this is absent, not an empty text.
  EXPECT_EQ(sim_last_error(source), std::nullopt);
  source.connect();
  EXPECT_EQ(sim_last_error(source), "MSFS not running");
  // The source itself is passed where the other tests give an optional text, so collect_report has
  // to read the error from it.
  const Report report =
      collect_report(Snapshot{}, std::nullopt, source, "PC", std::nullopt, fixed_sources());
  EXPECT_EQ(value_of(report, "SimConnect"), "unavailable " + kDash + " MSFS not running");
}

TEST(DiagnosticsBuildType, FollowsTheBuildSettingNotTheFolder) {
  struct Case {
    const char* name;
    bool packaged;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"built for download", true, "packaged executable"},
      {"any other build", false, "development build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sources sources = fixed_sources();
    // Starts from the fixed facts and changes only the flag, so a difference in the row can come
    // from nothing else.
    sources.host = [&] {
      HostFacts host = fixed_host();
      host.packaged = c.packaged;
      return host;
    };
    const Report report =
        collect_report(Snapshot{}, std::nullopt, std::nullopt, "PC", std::nullopt, sources);
    EXPECT_EQ(value_of(report, "Build type"), c.expected);
  }
  // The live facts carry this build's own setting: the test suites are never the packaged build.
  EXPECT_FALSE(host_facts().packaged);
  EXPECT_EQ(build_type(host_facts()), "development build");
}

TEST(DiagnosticsReportText, AFailingReadBecomesTheUnavailableTextWithTokensMasked) {
  const std::string token = "crvn_dev_SECRETsecretSECRET9876";
  Sources sources = fixed_sources();
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // returning void.
  sources.log_folder = [&]() -> fs::path {
    throw std::runtime_error("cannot create folder near " + token);
  };
  const std::string text = report_text_or_error(
      [&] { return collect_report(Snapshot{}, token, std::nullopt, "PC", std::nullopt, sources); });
  // The token is masked inside the exception's message too: the crvn_dev_ prefix and the last four
  // characters stay. The literal is split because a hex escape takes in every hex digit after it,
  // so \xA6 followed directly by 9876 would be read as one number.
  EXPECT_EQ(text,
            "Diagnostics report unavailable: cannot create folder near crvn_dev_\xE2\x80\xA6"
            "9876");
  // An int is not a std::exception and carries no message, so the text falls back to "unknown
  // error". The exception still must not leave the function.
  EXPECT_EQ(report_text_or_error([]() -> Report { throw 42; }),
            "Diagnostics report unavailable: unknown error");
  // When nothing is thrown the result is the plain formatted report, with nothing added.
  EXPECT_EQ(report_text_or_error([] {
              return Report{{"a", "b"}};
            }),
            format_report(Report{{"a", "b"}}));
}

// The program's own services, which the live sources read. They log nowhere: setting up the
// program's log would create the log folder that the report is expected to create.
struct LiveSources {
  // Members are initialised in the order they are declared, and sources is built from services, so
  // services has to stay above it. It is also destroyed after sources.
  corvane_skyloom::platform::Services services = corvane_skyloom::platform::make_services(
      corvane_skyloom::startup::RUN_KEY, corvane_skyloom::SERVICE_TIMEOUTS,
      corvane_skyloom::platform::no_log());
  Sources sources = Sources::live(corvane_skyloom::storage::stores_in(services), *services.run_key);
};

TEST(DiagnosticsLive, ReadsTheDataFolderAndCreatesTheLogFolder) {
  // Declared first, so the temporary data folder is in place before the services are made and is
  // given up only after they are gone.
  skyloom_test::ScopedDataHome home;
  const LiveSources live;
  // Set after the live sources were made and still seen in the report, so the address is read when
  // the report is collected. The slash at its end is dropped.
  skyloom_test::ScopedEnv base(std::string(corvane_skyloom::config::API_BASE_ENV),
                               "http://127.0.0.1:8765/");
  const fs::path logs = home.data_dir() / "logs";
  // Without this check a folder that was already there would make the test pass without
  // collect_report creating it.
  ASSERT_FALSE(fs::exists(logs));
  const Report report =
      collect_report(Snapshot{}, std::nullopt, std::nullopt, "PC", std::nullopt, live.sources);
  EXPECT_TRUE(fs::is_directory(logs));
  // Compared as paths, not as text, after turning the row's UTF-8 back into a path.
  EXPECT_EQ(fs::path(corvane_skyloom::text::path_from_utf8(value_of(report, "Log folder"))), logs);
  EXPECT_EQ(value_of(report, "API base"), "http://127.0.0.1:8765");
  // Compiler and system differ between machines, so only the word that joins the two is checked.
  EXPECT_THAT(value_of(report, "Runtime"), testing::HasSubstr(" on "));
}

// The row follows the user's Run key as it is now: set, removed, or not a Windows host.
TEST(DiagnosticsLive, StartWithWindowsFollowsTheRunKey) {
  skyloom_test::ScopedDataHome home;
  const LiveSources live;
  // Collects a new report on each call, so the row shows the key's state at that moment and not an
  // earlier one.
  const auto row = [&] {
    return value_of(
        collect_report(Snapshot{}, std::nullopt, std::nullopt, "PC", std::nullopt, live.sources),
        "Start with Windows");
  };
  // A plain pointer that owns nothing; live keeps the key and outlives it.
  corvane_skyloom::platform::RunKey* const key = live.services.run_key.get();
  // Off Windows the row is a fixed text. The test returns here, before anything is written to the
  // key.
  if (!corvane_skyloom::platform::is_windows()) {
    EXPECT_EQ(row(), "Disabled (Windows only)");
    return;
  }
  // Keeps the value found before the test, because the steps below overwrite and then remove it.
  const auto before = key->read(corvane_skyloom::APP_NAME);
  ASSERT_TRUE(corvane_skyloom::startup::set_start_with_windows(*key, true));
  EXPECT_EQ(row(), "Enabled");
  ASSERT_TRUE(corvane_skyloom::startup::set_start_with_windows(*key, false));
  EXPECT_EQ(row(), "Disabled");
  // Puts back an earlier value. If there was none, the removal just above has already restored
  // that state.
  if (before) key->write(corvane_skyloom::APP_NAME, *before);
}

TEST(DiagnosticsLandingRate, WholeNumbersDropTheFractionTowardZero) {
  // -0.9 gives 0 and not -1, which tells truncation from rounding down. NaN, infinity and -1e300
  // have no long long value, and casting them would be undefined, so they give nothing.
  const struct {
    double rate;
    std::optional<long long> whole;
  } cases[] = {{-612.7, -612},
               {-612.0, -612},
               {-0.9, 0},
               {0.0, 0},
               {142.99, 142},
               {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
               {std::numeric_limits<double>::infinity(), std::nullopt},
               {-1e300, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(whole_fpm(c.rate), c.whole);
  }
}

// The window paints again only what changed: a row whose value stayed is not among the changed
// lines, so it is not drawn again; a different number of lines redraws the whole box.
TEST(DiagnosticsBoxChange, OnlyTheLinesThatDifferAreChanged) {
  const std::string shown =
      "title\n-----\nTelemetry totals  4 samples\nLog folder  C:\\logs\n\nend";
  // When whole is set the list of lines stays empty, so a caller has to look at whole before it
  // reads lines.
  struct Case {
    const char* name;
    std::string fresh;
    bool whole;
    std::vector<std::size_t> lines;
  };
  const Case cases[] = {
      {"the same text", shown, false, {}},
      {"one value",
       "title\n-----\nTelemetry totals  5 samples\nLog folder  C:\\logs\n\nend",
       false,
       {2}},
      {"two values apart",
       "title\n-----\nTelemetry totals  5 samples\nLog folder  C:\\logs\n\nEND",
       false,
       {2, 5}},
      {"a value longer only at its end",
       "title\n-----\nTelemetry totals  4 samples\nLog folder  C:\\logs2\n\nend",
       false,
       {3}},
      {"a value that gains a line", shown + "\nmore", true, {}},
      {"a line fewer", "title\n-----\nTelemetry totals  4 samples\n\nend", true, {}},
      {"the unavailable text", "Diagnostics report unavailable: disk full", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BoxChange change = changed_lines(shown, c.fresh);
    EXPECT_EQ(change.whole, c.whole);
    EXPECT_EQ(change.lines, c.lines);
    // none() may be true only if there is neither a full redraw nor a changed line. Testing the
    // list alone would take a full redraw for no change, since its list is empty too.
    EXPECT_EQ(change.none(), !c.whole && c.lines.empty());
  }
  // Before the first report the box is empty: the first one fills it whole.
  EXPECT_TRUE(changed_lines("", shown).whole);
}

}  // namespace
