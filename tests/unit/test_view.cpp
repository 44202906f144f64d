// What the windows show: the status view drawn from snapshots, the telemetry and completion
// texts, the pairing view in each situation, the device name and the fixed texts.
#include "corvane_skyloom/view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "corvane_skyloom/config.h"

namespace {

namespace view = corvane_skyloom::view;

// A palette colour as "#rrggbb".
std::string hex(view::Ink ink) {
  const view::Rgb rgb = view::palette_color(ink);
  // Eight bytes hold the hash sign, six hex digits and the closing zero, which is exactly enough
  // while each component prints as two digits.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb.r, rgb.g, rgb.b);
  return text;
}
using corvane_skyloom::ActiveFlight;
using corvane_skyloom::PairingOutcome;
using corvane_skyloom::Snapshot;
using corvane_skyloom::State;
using corvane_skyloom::sim::Sample;
using json = nlohmann::ordered_json;

// UTF-8 bytes of the em dash, which also stands in for missing flight details.
const std::string kDash = "\xE2\x80\x94";
// UTF-8 bytes of the degree sign, two bytes but one column on screen.
const std::string kDeg = "\xC2\xB0";

// The baseline sample: the tests copy it and change or clear single fields, so a difference in the
// text comes from that field alone.
Sample full_sample() {
  Sample sample;
  sample.lat = 51.47;
  sample.lon = -0.4543;
  sample.altitude_ft = 900;
  sample.ias_kt = 85;
  sample.gs_kt = 88;
  sample.vs_fpm = -640;
  sample.heading_deg = 270;
  sample.on_ground = false;
  sample.aircraft_title = "Cessna 172";
  sample.phase = "descent";
  return sample;
}

// Pins the text character by character, padding included. Numbers are right-aligned: altitude has
// six columns, so 900 gets three spaces of padding, while the speeds and the heading have three.
TEST(TelemetryText, LinesForEachKindOfSample) {
  struct Case {
    const char* name;
    Sample sample;
    std::string expected;
  };
  Sample no_vs = full_sample();
  // An absent vertical speed prints as 0 in the same columns, so HDG does not move.
  no_vs.vs_fpm.reset();
  Sample no_ground = full_sample();
  // Without a ground flag the text says AIRBORNE; ON GROUND needs the flag to be present and true.
  no_ground.on_ground.reset();
  Sample no_title = full_sample();
  // Without a title the text still ends in a newline after the coordinates, so it keeps four
  // lines, the last one empty.
  no_title.aircraft_title.reset();
  // The speeds and the heading fill their three columns here, and -12000 takes six characters with
  // its sign. The line must stay as long as the one for the ordinary sample.
  Sample widest = full_sample();
  widest.altitude_ft = 60000;
  widest.ias_kt = 700;
  widest.gs_kt = 900;
  widest.vs_fpm = -12000;
  widest.heading_deg = 359;
  widest.on_ground = true;
  Sample low = full_sample();
  low.altitude_ft = -2000;
  // Coordinates are rounded to four decimals, not cut: -33.94617 becomes -33.9462 and 151.17736
  // becomes 151.1774.
  low.lat = -33.94617;
  low.lon = 151.17736;
  Sample overflow = full_sample();
  // Seven digits do not fit in six columns. The width is a minimum, so the number is written in
  // full and the rest of the line moves right by one.
  overflow.altitude_ft = 1234567;
  // Only the speed read; coordinates that are no finite number.
  Sample sparse;
  sparse.ias_kt = 85;
  // NaN and the infinity below must both print as 0.0000, without a sign left over from the
  // negative infinity.
  sparse.lat = std::numeric_limits<double>::quiet_NaN();
  sparse.lon = -std::numeric_limits<double>::infinity();

  const std::vector<Case> cases = {
      {"full", full_sample(),
       "ALT    900 ft    IAS  85 kt    GS  88 kt\n"
       "VS    -640 fpm   HDG 270" +
           kDeg +
           "    AIRBORNE\n"
           "LAT 51.4700  LON -0.4543\n"
           "Cessna 172"},
      {"no vertical speed", no_vs,
       "ALT    900 ft    IAS  85 kt    GS  88 kt\n"
       "VS       0 fpm   HDG 270" +
           kDeg +
           "    AIRBORNE\n"
           "LAT 51.4700  LON -0.4543\n"
           "Cessna 172"},
      {"no ground flag", no_ground,
       "ALT    900 ft    IAS  85 kt    GS  88 kt\n"
       "VS    -640 fpm   HDG 270" +
           kDeg +
           "    AIRBORNE\n"
           "LAT 51.4700  LON -0.4543\n"
           "Cessna 172"},
      {"no title: empty fourth line", no_title,
       "ALT    900 ft    IAS  85 kt    GS  88 kt\n"
       "VS    -640 fpm   HDG 270" +
           kDeg +
           "    AIRBORNE\n"
           "LAT 51.4700  LON -0.4543\n"},
      {"widest values fill their fields", widest,
       "ALT  60000 ft    IAS 700 kt    GS 900 kt\n"
       "VS  -12000 fpm   HDG 359" +
           kDeg +
           "    ON GROUND\n"
           "LAT 51.4700  LON -0.4543\n"
           "Cessna 172"},
      {"negative altitude, rounded coordinates", low,
       "ALT  -2000 ft    IAS  85 kt    GS  88 kt\n"
       "VS    -640 fpm   HDG 270" +
           kDeg +
           "    AIRBORNE\n"
           "LAT -33.9462  LON 151.1774\n"
           "Cessna 172"},
      {"a longer value is written whole", overflow,
       "ALT 1234567 ft    IAS  85 kt    GS  88 kt\n"
       "VS    -640 fpm   HDG 270" +
           kDeg +
           "    AIRBORNE\n"
           "LAT 51.4700  LON -0.4543\n"
           "Cessna 172"},
      {"missing values and coordinates that are no number count as 0", sparse,
       "ALT      0 ft    IAS  85 kt    GS   0 kt\n"
       "VS       0 fpm   HDG   0" +
           kDeg +
           "    AIRBORNE\n"
           "LAT 0.0000  LON 0.0000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(view::telemetry_text(c.sample), c.expected);
  }
}

// The rate loses its fraction towards zero: -612.7 shows as -612, where rounding would give -613,
// and -0.4 shows as 0 without a minus sign. An absent, NaN or infinite rate gives the unverified
// line and no rate line. The value 1e20 is exact as a double, so its digits can be compared one
// for one.
TEST(CompletionText, VerifiedOnlyWithAFiniteRate) {
  struct Case {
    std::optional<double> rate;
    std::string expected_tail;
  };
  const std::string head = "Flight Complete " + kDash + " CRVN-ABCDE";
  const std::string verified = "\n\xE2\x9C\x93 Landing verified";
  const std::string unverified = "\nLanding could not be verified";
  const std::vector<Case> cases = {
      {std::nullopt, unverified},
      {-612.7, verified + "\nLanding rate: -612 fpm"},
      {-0.4, verified + "\nLanding rate: 0 fpm"},
      {150.0, verified + "\nLanding rate: 150 fpm"},
      {std::numeric_limits<double>::quiet_NaN(), unverified},
      {std::numeric_limits<double>::infinity(), unverified},
      {-std::numeric_limits<double>::infinity(), unverified},
  };
  for (const auto& c : cases) {
    // The rate itself labels the row; an absent one needs its own word because there is no value
    // to dereference.
    SCOPED_TRACE(c.rate ? std::to_string(*c.rate) : "absent");
    EXPECT_EQ(view::completion_text("CRVN-ABCDE", c.rate), head + c.expected_tail);
  }
  // Far past any whole-number type: still written whole, never undefined.
  EXPECT_EQ(view::completion_text("X", 1e20), "Flight Complete " + kDash +
                                                  " X\n\xE2\x9C\x93 Landing verified\n"
                                                  "Landing rate: 100000000000000000000 fpm");
}

// The id is longer than what is shown: abcde-12345 appears as CRVN-ABCDE, its first five
// characters in capitals behind a prefix. Type and registration are parameters because the
// aircraft row depends on which of them is present.
ActiveFlight flight(std::optional<std::string> type, std::optional<std::string> registration) {
  ActiveFlight f;
  f.id = "abcde-12345";
  f.dep_icao = "EGLL";
  f.arr_icao = "LFPG";
  f.aircraft_type = std::move(type);
  f.registration = std::move(registration);
  return f;
}

// An empty type or registration counts the same as an absent one. The two are joined by one space
// only when both are there, and the dash appears when neither is.
TEST(StatusView, FlightRows) {
  struct Case {
    const char* name;
    ActiveFlight flight;
    State state;
    std::string aircraft;
    // Only STREAMING gives "Streaming". The other states in the table give "Ready", even
    // CONNECTION_LOST and AUTH_ERROR, whose trouble shows in the state text instead.
    std::string status;
  };
  const std::vector<Case> cases = {
      {"both", flight("A320", "G-EUPT"), State::STREAMING, "A320 G-EUPT", "Streaming"},
      {"registration only", flight(std::nullopt, "G-EUPT"), State::MSFS_CONNECTED, "G-EUPT",
       "Ready"},
      {"type only", flight("A320", ""), State::WAITING_FOR_MSFS, "A320", "Ready"},
      {"neither", flight("", std::nullopt), State::AUTH_ERROR, kDash, "Ready"},
      {"connection lost", flight("A320", "G-EUPT"), State::CONNECTION_LOST, "A320 G-EUPT", "Ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new snapshot for each row, so that nothing but the state and the flight can differ between
    // rows.
    Snapshot snap;
    snap.state = c.state;
    snap.flight = c.flight;
    const auto shown = view::status_view(snap);
    EXPECT_FALSE(shown.no_flight_visible);
    EXPECT_EQ(shown.flight,
              (view::FlightRows{"CRVN-ABCDE", "EGLL \xE2\x86\x92 LFPG", c.aircraft, c.status}));
  }
}

// A default snapshot starts with the simulator disconnected but the API counted as connected, so
// the window does not report a retry before anything has failed.
TEST(StatusView, FreshSnapshot) {
  const auto shown = view::status_view(Snapshot{});
  EXPECT_EQ(shown.state_text, "Waiting for MSFS");
  EXPECT_EQ(hex(shown.dot_color), "#fbbf24");
  EXPECT_EQ(shown.message, "");
  EXPECT_EQ(shown.sim_text, "DISCONNECTED");
  EXPECT_EQ(shown.sim_color, view::MUTED);
  EXPECT_EQ(shown.api_text, "Corvane API: connected");
  EXPECT_EQ(shown.flight, view::FlightRows{});
  // The comparison above only says that the rows equal a default FlightRows; this line pins what
  // such a default shows.
  EXPECT_EQ(shown.flight.id, kDash);
  EXPECT_TRUE(shown.no_flight_visible);
  EXPECT_EQ(shown.telemetry, std::nullopt) << "an empty sample leaves the text as it is";
  EXPECT_EQ(shown.counter, "0 samples sent \xC2\xB7 0 uploads");
  EXPECT_FALSE(shown.completion_visible);
}

// The simulator and API lines follow their own flags, not the state: CONNECTION_LOST with sim true
// still reads CONNECTED, and AUTH_ERROR with api true still reads connected.
TEST(StatusView, StatesDotsAndLines) {
  struct Case {
    State state;
    bool sim;
    bool api;
    std::string text;
    std::string dot;
  };
  const std::vector<Case> cases = {
      {State::WAITING_FOR_MSFS, false, true, "Waiting for MSFS", "#fbbf24"},
      {State::CONNECTING, false, false, "Connecting to MSFS", "#38bdf8"},
      {State::MSFS_CONNECTED, true, true, "MSFS Connected", "#22c55e"},
      {State::STREAMING, true, true, "Telemetry Streaming", "#22c55e"},
      {State::CONNECTION_LOST, true, false, "Connection Lost", "#ef4444"},
      {State::AUTH_ERROR, false, true, "Authentication Error", "#ef4444"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Snapshot snap;
    snap.state = c.state;
    snap.sim_connected = c.sim;
    snap.api_ok = c.api;
    // The message differs in each row, so a text fixed per state could not pass for the snapshot's
    // own message.
    snap.message = "msg " + c.text;
    const auto shown = view::status_view(snap);
    EXPECT_EQ(shown.state_text, c.text);
    EXPECT_EQ(hex(shown.dot_color), c.dot);
    EXPECT_EQ(shown.message, "msg " + c.text);
    EXPECT_EQ(shown.sim_text, c.sim ? "CONNECTED" : "DISCONNECTED");
    EXPECT_EQ(shown.sim_color, c.sim ? view::SUCCESS_TEXT : view::MUTED);
    EXPECT_EQ(shown.api_text,
              c.api ? "Corvane API: connected" : "Corvane API: retrying\xE2\x80\xA6");
  }
}

TEST(StatusView, CountersTelemetryAndCompletion) {
  Snapshot snap;
  snap.samples_sent = 1;
  snap.packets_sent = 1;
  snap.last_sample = full_sample();
  snap.completed_flight = "CRVN-ABCDE";
  snap.landing_rate_fpm = -612.7;
  auto shown = view::status_view(snap);
  // The wording does not change for a count of one: it stays "1 samples" and "1 uploads".
  EXPECT_EQ(shown.counter, "1 samples sent \xC2\xB7 1 uploads");
  // The view must show the same text as telemetry_text gives for that sample, so the layout itself
  // is tested in one place only.
  EXPECT_EQ(shown.telemetry, view::telemetry_text(full_sample()));
  EXPECT_TRUE(shown.completion_visible);
  EXPECT_EQ(shown.completion_text,
            "Flight Complete " + kDash +
                " CRVN-ABCDE\n\xE2\x9C\x93 Landing verified\nLanding rate: -612 fpm");

  // The landing rate is still set at this point, so the card must depend on the flight's id and
  // not on the rate.
  snap.completed_flight = "";
  shown = view::status_view(snap);
  EXPECT_FALSE(shown.completion_visible) << "an empty completed flight is no completion";
}

// A chart needs both a non-empty completed flight and a non-empty trace; the rate is optional.
// Unlike the card's text, the chart keeps the fraction, so -150.7 stays -150.7.
TEST(StatusView, TouchdownChartOnlyWithTheCompletionCard) {
  // The view must turn a NaN rate into an absent one. A NaN passed through would also fail the
  // comparison, as NaN equals nothing, not even itself.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<std::string> completed;
    std::optional<std::vector<int>> trace;
    std::optional<double> rate;
    // A default chart, written {} in the table, has no trace and no rate and stands for no chart
    // at all.
    view::TouchdownChart expected;
  };
  const std::vector<Case> cases = {
      {"trace and rate",
       "CRVN-ABCDE",
       std::vector<int>{-400, -150},
       -150.7,
       {{-400, -150}, -150.7}},
      {"no rate", "CRVN-ABCDE", std::vector<int>{-400, -150}, std::nullopt, {{-400, -150}, {}}},
      {"a rate that is not a number", "CRVN-ABCDE", std::vector<int>{-90}, nan, {{-90}, {}}},
      {"no trace", "CRVN-ABCDE", std::nullopt, -150.0, {}},
      {"an empty trace", "CRVN-ABCDE", std::vector<int>{}, -150.0, {}},
      {"no completed flight", std::nullopt, std::vector<int>{-400, -150}, -150.0, {}},
      {"an empty completed flight", "", std::vector<int>{-400, -150}, -150.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot snap;
    snap.completed_flight = c.completed;
    snap.touchdown_trace = c.trace;
    snap.landing_rate_fpm = c.rate;
    const auto shown = view::status_view(snap);
    EXPECT_EQ(shown.touchdown, c.expected);
    // The first test guards the dereference in the second. Rows without a completed flight have no
    // card text to compare.
    if (c.completed && !c.completed->empty()) {
      EXPECT_EQ(shown.completion_text, view::completion_text(*c.completed, c.rate))
          << "the card's texts are the same with or without a chart";
    }
  }
}

// Hyphens stay in the code but do not count towards its length: AB-C1-2 has five letters and
// digits and is too short, AB-C1-23 has six and passes. Five accented letters take ten bytes and
// still fail, so bytes are not what is counted.
TEST(PairingView, CodeChecks) {
  struct Case {
    const char* typed;
    std::string code;
    bool long_enough;
  };
  // Some literals are split in two because a hex escape swallows the hex digits after it: \xA0
  // followed directly by abc123 would be read as one oversized escape.
  const std::vector<Case> cases = {
      {"  abc-123 \t", "ABC-123", true},
      {"abc12", "ABC12", false},
      {"AB-C1-2", "AB-C1-2", false},
      {"AB-C1-23", "AB-C1-23", true},
      {"------", "------", false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       false},
      {"", "", false},
      // Pasted from a web page or a document: Unicode white space around the code is no part
      // of it, as the pairing flow sees it.
      {"\xC2\xA0"
       "abc123\xE2\x80\x83",
       "ABC123", true},
      {"\xEF\xBB\xBF"
       "abc12",
       "ABC12", false},
      {"abc12\xE3\x80\x80", "ABC12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(view::pairing_code(c.typed), c.code);
    // The length check gets the output of pairing_code, not the typed text, so surrounding white
    // space cannot make a short code pass.
    EXPECT_EQ(view::code_long_enough(view::pairing_code(c.typed)), c.long_enough);
    const auto error = view::check_code(view::pairing_code(c.typed));
    // An error must appear exactly when the code is too short, so the two checks cannot drift
    // apart.
    EXPECT_EQ(error.has_value(), !c.long_enough);
    if (error) {
      EXPECT_EQ(error->status_text, "Enter the code shown in Corvane.");
      EXPECT_EQ(error->status_color, view::ERROR_TEXT);
      // Retry stays hidden, unlike after a failed attempt, and the button stays enabled so the
      // user can correct the code and press it again.
      EXPECT_FALSE(error->retry_visible);
      EXPECT_TRUE(error->button_enabled);
      EXPECT_EQ(error->button_text, "PAIR DEVICE");
    }
  }
}

// Follows one attempt from start to finish: the button is disabled with a progress text while it
// runs, then pairing_finished enables it again and restores its label, whatever the outcome.
TEST(PairingView, AttemptAndOutcomes) {
  const auto running = view::pairing_started();
  EXPECT_EQ(running.button_text, "PAIRING\xE2\x80\xA6");
  EXPECT_FALSE(running.button_enabled);
  EXPECT_EQ(running.status_text, "Contacting Corvane\xE2\x80\xA6");
  EXPECT_EQ(running.status_color, view::MUTED);
  EXPECT_FALSE(running.retry_visible);

  struct Case {
    const char* name;
    PairingOutcome outcome;
    // Success needs both ok and a non-empty token. An outcome that says ok but brings no token is
    // shown as a failure, with its message after the dash.
    bool paired;
    std::string text;
  };
  const auto outcome = [](bool ok, std::string message, std::optional<std::string> token) {
    PairingOutcome o;
    o.ok = ok;
    o.message = std::move(message);
    o.token = std::move(token);
    return o;
  };
  const std::vector<Case> cases = {
      {"ok", outcome(true, "Device paired successfully", "crvn_dev_x"), true,
       "\xE2\x9C\x93 Device paired successfully"},
      {"ok without a token", outcome(true, "odd", std::nullopt), false,
       "Pairing failed " + kDash + " odd"},
      {"ok with an empty token", outcome(true, "odd", ""), false,
       "Pairing failed " + kDash + " odd"},
      {"rejected", outcome(false, "Invalid code", std::nullopt), false,
       "Pairing failed " + kDash + " Invalid code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shown = view::pairing_finished(c.outcome);
    EXPECT_EQ(shown.paired, c.paired);
    // The typed code is cleared only on success; after a failure it stays in place and retry
    // appears beside it.
    EXPECT_EQ(shown.clear_code, c.paired);
    EXPECT_EQ(shown.retry_visible, !c.paired);
    EXPECT_EQ(shown.status_text, c.text);
    EXPECT_EQ(shown.status_color, c.paired ? view::SUCCESS_TEXT : view::ERROR_TEXT);
    EXPECT_TRUE(shown.button_enabled);
    EXPECT_EQ(shown.button_text, "PAIR DEVICE");
  }
}

TEST(PairingView, AnUnreadableTokenShowsItsReasonAndLetsThePilotPair) {
  // The reason goes into the parentheses unchanged, its own full stop included, which is why the
  // expected text has a stop on either side of the closing bracket.
  const auto shown = view::unreadable_token("device.bin cannot be read: Access is denied.");
  EXPECT_EQ(shown.status_text,
            "The stored device token could not be read (device.bin cannot be read: Access is "
            "denied.). Pair again to replace it.");
  EXPECT_EQ(shown.status_color, view::ERROR_TEXT);
  // Pairing stays possible: the button is the ordinary one and nothing counts as paired.
  EXPECT_TRUE(shown.button_enabled);
  EXPECT_EQ(shown.button_text, "PAIR DEVICE");
  EXPECT_FALSE(shown.paired);
}

// A usable setting wins and is not shortened, even at 80 characters; the limit of 60 applies to
// the host name only. An absent or empty host name falls back to "Windows PC".
TEST(DeviceName, SettingThenHostName) {
  const std::string sixty(60, 'h');
  // 61 characters in 63 bytes. Cutting at 60 characters keeps the first accented letter whole, 61
  // bytes in all; cutting at 60 bytes would leave half of it and broken UTF-8.
  const std::string accented = std::string(59, 'a') + "\xC3\xA9\xC3\xA9";
  struct Case {
    const char* name;
    json settings;  // as settings.json holds them
    std::optional<std::string> host;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"setting wins", json{{"device_name", "Sim Rig"}}, "HOST", "Sim Rig"},
      {"setting kept whole", json{{"device_name", std::string(80, 's')}}, "HOST",
       std::string(80, 's')},
      {"empty setting", json{{"device_name", ""}}, "HOST", "HOST"},
      {"setting not text", json{{"device_name", 5}}, "HOST", "HOST"},
      {"no settings", json::object(), "HOST", "HOST"},
      {"settings not an object", json::array(), "HOST", "HOST"},
      {"host name cut at 60", json::object(), sixty + "tail", sixty},
      {"cut never splits a character", json::object(), accented, std::string(59, 'a') + "\xC3\xA9"},
      {"host name unreadable", json::object(), std::nullopt, "Windows PC"},
      {"host name empty", json::object(), "", "Windows PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings go through text_setting first, so a number, a missing key and a document that
    // is not an object all end in the host name, just as an empty text does.
    EXPECT_EQ(
        view::device_name(corvane_skyloom::config::text_setting(c.settings, "device_name"), c.host),
        c.expected);
  }
}

// Some colours are shared, such as ACCENT and DotBlue, but each ink has its own entry because high
// contrast may map them differently.
TEST(Palette, EachInkKeepsItsColour) {
  const std::pair<view::Ink, const char*> palette[] = {
      {view::BG, "#05080f"},
      {view::PANEL, "#0b1220"},
      {view::LINE, "#1b2740"},
      {view::TEXT, "#f4f8ff"},
      {view::MUTED, "#93a4c2"},
      {view::ACCENT, "#38bdf8"},
      {view::ON_ACCENT, "#04121f"},
      {view::ENTRY_BG, "#04101d"},
      {view::ERROR_TEXT, "#fca5a5"},
      {view::SUCCESS_TEXT, "#7ef0b0"},
      {view::COMPLETE_BG, "#062015"},
      {view::COMPLETE_LINE, "#1f7a4d"},
      {view::Ink::DotAmber, "#fbbf24"},
      {view::Ink::DotBlue, "#38bdf8"},
      {view::Ink::DotGreen, "#22c55e"},
      {view::Ink::DotRed, "#ef4444"},
  };
  for (const auto& [ink, colour] : palette) {
    SCOPED_TRACE(colour);
    // Comparing the formatted text makes a failure print readable colours instead of raw
    // components.
    EXPECT_EQ(hex(ink), colour);
    // High contrast off: the palette, on every surface.
    for (const auto surface : {view::Surface::Window, view::Surface::Button}) {
      // The extra parentheses around the expected value are needed: the preprocessor would
      // otherwise take the comma between the template arguments as separating macro arguments.
      EXPECT_EQ(view::paint(ink, surface, false),
                (std::variant<view::Rgb, view::SystemColor>(view::palette_color(ink))));
    }
  }
  // The tone of a state picks its dot's ink. With the table above this ties Amber to #fbbf24, the
  // colour a fresh snapshot shows.
  EXPECT_EQ(view::dot_ink(corvane_skyloom::Tone::Amber), view::Ink::DotAmber);
  EXPECT_EQ(view::dot_ink(corvane_skyloom::Tone::Blue), view::Ink::DotBlue);
  EXPECT_EQ(view::dot_ink(corvane_skyloom::Tone::Green), view::Ink::DotGreen);
  EXPECT_EQ(view::dot_ink(corvane_skyloom::Tone::Red), view::Ink::DotRed);
}

TEST(Palette, HighContrastTakesTheSystemColours) {
  using view::Surface;
  using view::SystemColor;
  struct Case {
    view::Ink ink;
    // The surface matters because one ink can need two system colours: PANEL is Window on the
    // window but ButtonFace on a button, and TEXT changes from WindowText to ButtonText, so each
    // text stays paired with its own background.
    Surface surface;
    SystemColor expected;
  };
  const Case cases[] = {
      {view::BG, Surface::Window, SystemColor::Window},
      {view::PANEL, Surface::Window, SystemColor::Window},
      {view::ENTRY_BG, Surface::Window, SystemColor::Window},
      {view::COMPLETE_BG, Surface::Window, SystemColor::Window},
      {view::PANEL, Surface::Button, SystemColor::ButtonFace},
      {view::TEXT, Surface::Window, SystemColor::WindowText},
      {view::MUTED, Surface::Window, SystemColor::WindowText},
      {view::ERROR_TEXT, Surface::Window, SystemColor::WindowText},
      {view::SUCCESS_TEXT, Surface::Window, SystemColor::WindowText},
      {view::TEXT, Surface::Button, SystemColor::ButtonText},
      {view::ERROR_TEXT, Surface::Button, SystemColor::ButtonText},
      // Cards' borders and the chart's zero line stay visible on the window.
      {view::LINE, Surface::Window, SystemColor::WindowText},
      {view::COMPLETE_LINE, Surface::Window, SystemColor::WindowText},
      // The accent (the focus mark, the chart's line, the ticked box, the main buttons).
      {view::ACCENT, Surface::Window, SystemColor::Highlight},
      {view::ACCENT, Surface::Button, SystemColor::Highlight},
      {view::ON_ACCENT, Surface::Button, SystemColor::HighlightText},
      // The dot keeps its shape only: its state is in the words beside it.
      {view::Ink::DotAmber, Surface::Window, SystemColor::WindowText},
      {view::Ink::DotGreen, Surface::Window, SystemColor::WindowText},
      {view::Ink::DotRed, Surface::Window, SystemColor::WindowText},
  };
  for (const Case& c : cases) {
    // The trace shows the ink's number, since the rows have no names.
    SCOPED_TRACE(static_cast<int>(c.ink));
    EXPECT_EQ(view::paint(c.ink, c.surface, true),
              (std::variant<view::Rgb, SystemColor>(c.expected)));
  }
}

TEST(Fixed, FooterUrlPaletteAndFonts) {
  // VERSION is wrapped in a std::string so that + joins text.
  EXPECT_EQ(view::footer_text(), "v" + std::string(corvane_skyloom::VERSION) +
                                     " \xC2\xB7 test build \xC2\xB7 flight simulator use only");
  // The path is appended to whatever base address is given, with one slash between the two.
  EXPECT_EQ(view::website_url("http://127.0.0.1:8080"), "http://127.0.0.1:8080/sky-loom");
  for (const auto family : {view::FONT_UI, view::FONT_SEMIBOLD, view::FONT_MONO}) {
    const auto faces = view::font_faces(family);
    // An assertion that ends the test here, because front() on an empty list is undefined.
    ASSERT_FALSE(faces.empty());
    EXPECT_EQ(faces.front().face, family) << "the named family is tried first";
    for (const auto& face : faces) {
      // The fallbacks are checked as well as the first face: a proportional one in the FONT_MONO
      // list would break text aligned in columns.
      EXPECT_EQ(face.fixed_pitch, family == view::FONT_MONO) << face.face;
    }
  }
}

// The reason is appended to a fixed opening, and a device token inside it must not reach the
// window in full.
TEST(UnpairFailed, SaysWhyWithAnyTokenMasked) {
  EXPECT_EQ(view::unpair_failed_text("Credential Manager: Access is denied."),
            "Could not remove the stored device token: Credential Manager: Access is denied.");
  const std::string text =
      view::unpair_failed_text("cannot delete crvn_dev_0123456789abcdef0123456789abcdef");
  // Searching backwards from position 0 can only match at the very start, so this is a starts-with
  // test. The token's prefix stays readable, which shows what kind of value was masked.
  EXPECT_EQ(text.rfind("Could not remove the stored device token: cannot delete crvn_dev_", 0), 0u);
  // Looks for the first 20 digits of the token, not the whole, so cutting only its end would not
  // pass. The text is printed on failure to show what was left.
  EXPECT_EQ(text.find("0123456789abcdef0123"), std::string::npos) << text;
}

}  // namespace
