// Recorded flights: reading the CSV, and what the replay serves between two rows.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "recording.h"

namespace {

using simreplay::Blend;
using simreplay::Recording;

constexpr double PI = std::numbers::pi;

Recording two_rows(const std::string& column, const std::string& first, const std::string& second,
                   double t0 = 10.0, double t1 = 11.0) {
  const std::string text = "# a comment\ntime_s," + column + "\n" + std::to_string(t0) + "," +
                           first + "\n" + std::to_string(t1) + "," + second + "\n";
  auto recording = Recording::parse(text);
  EXPECT_TRUE(recording);
  return *recording;
}

TEST(RecordingBlend, ContinuousValuesMoveInTimeAndTheRestChangesAtTheRowBoundary) {
  struct Row {
    const char* column;
    const char* first;
    const char* second;
    double t;
    double expected;
  };
  const Row rows[] = {
      {"VELOCITY WORLD Y", "-10", "-2", 10.0, -10.0},
      {"VELOCITY WORLD Y", "-10", "-2", 10.25, -8.0},
      {"VELOCITY WORLD Y", "-10", "-2", 10.75, -4.0},
      {"VELOCITY WORLD Y", "-10", "-2", 11.0, -2.0},
      {"VELOCITY WORLD Y", "-10", "-2", 3.0, -10.0},  // before the recording: its first row
      {"VELOCITY WORLD Y", "-10", "-2", 99.0, -2.0},  // after it: its last row
      {"PLANE ALTITUDE", "1000", "900", 10.5, 950.0},
      {"PLANE ALT ABOVE GROUND", "60", "0", 10.9, 6.0},
      {"PLANE LATITUDE", "39.5", "39.6", 10.5, 39.55},
      {"AIRSPEED INDICATED", "70", "60", 10.1, 69.0},
      {"GROUND VELOCITY", "70", "60", 10.5, 65.0},
      {"VERTICAL SPEED", "0", "-6", 10.5, -3.0},
      {"SIM ON GROUND", "0", "1", 10.999, 0.0},
      {"SIM ON GROUND", "0", "1", 11.0, 1.0},
      {"NUMBER OF ENGINES", "1", "2", 10.5, 1.0},
      {"GENERAL ENG COMBUSTION:1", "1", "0", 10.9, 1.0},
      // Headings in radians take the short way round and stay in 0..2π.
      {"PLANE HEADING DEGREES TRUE", "6.0", "0.5", 10.75,
       6.0 + 0.75 * (0.5 - 6.0 + 2 * PI) - 2 * PI},
      {"PLANE HEADING DEGREES TRUE", "0.5", "6.0", 10.25, 0.5 + 0.25 * (6.0 - 0.5 - 2 * PI)},
      {"PLANE HEADING DEGREES TRUE", "0.1", "6.1", 10.5, 0.1 + 0.5 * (6.1 - 0.1 - 2 * PI) + 2 * PI},
      {"PLANE HEADING DEGREES TRUE", "1.0", "2.0", 10.5, 1.5},
      // Longitudes across the antimeridian as well.
      {"PLANE LONGITUDE", "179.9", "-179.9", 10.5, 180.0},
      {"PLANE LONGITUDE", "179.9", "-179.9", 10.75, -179.95},
      {"PLANE LONGITUDE", "-122.1", "-122.3", 10.5, -122.2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.column) + " " + row.first + " -> " + row.second + " at " +
                 std::to_string(row.t));
    const Recording r = two_rows(row.column, row.first, row.second);
    EXPECT_NEAR(r.number_at(row.column, row.t), row.expected, 1e-9);
  }
}

TEST(RecordingBlend, TitleStepsAndMissingColumnsReadAsNothing) {
  const auto r =
      Recording::parse("time_s,TITLE,PLANE ALTITUDE\n0,Cessna 172,100\n1,King Air 350i,200\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text_at("TITLE", 0.99), "Cessna 172");
  EXPECT_EQ(r->text_at("TITLE", 1.0), "King Air 350i");
  EXPECT_FALSE(r->has("PLANE ALT ABOVE GROUND"));
  EXPECT_EQ(r->number_at("PLANE ALT ABOVE GROUND", 0.5), 0.0);
  EXPECT_EQ(r->text_at("PLANE ALT ABOVE GROUND", 0.5), "");
  EXPECT_EQ(r->number_at("TITLE", 0.5), 0.0) << "text is not a number";
}

TEST(RecordingBlend, RowsAtTheSameTimeAndUnevenSpacing) {
  const auto r = Recording::parse("time_s,PLANE ALTITUDE\n0,0\n2,100\n2,500\n2.5,600\n");
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->number_at("PLANE ALTITUDE", 1.0), 50.0);
  EXPECT_DOUBLE_EQ(r->number_at("PLANE ALTITUDE", 2.0), 500.0) << "the later of two rows at 2 s";
  EXPECT_DOUBLE_EQ(r->number_at("PLANE ALTITUDE", 2.25), 550.0);
}

TEST(RecordingParse, MalformedTextIsRefused) {
  struct Row {
    const char* what;
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"comments, blank lines, spaces and CR LF",
       "# what it is\r\n# contact_fpm=-150\r\n\r\ntime_s, PLANE ALTITUDE \r\n0, 12.5\r\n", true},
      {"no time column first", "PLANE ALTITUDE,time_s\n12,0\n", false},
      {"a row with a cell too many", "time_s,PLANE ALTITUDE\n0,12,3\n", false},
      {"a row with a cell too few", "time_s,PLANE ALTITUDE,TITLE\n0,12\n", false},
      {"no rows", "time_s,PLANE ALTITUDE\n", false},
      {"nothing", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto r = Recording::parse(row.text);
    EXPECT_EQ(r.has_value(), row.ok);
    if (r) {
      EXPECT_EQ(r->columns(), std::vector<std::string>{"PLANE ALTITUDE"});
      EXPECT_DOUBLE_EQ(r->number_at("PLANE ALTITUDE", 0.0), 12.5);
    }
  }
}

}  // namespace

namespace {

// A quit to the menu and a new flight: the state columns, the events they deliver and the step
// from the last flown position to the menus' placeholder.
const char* const kMenuQuit =
    "# sim_version=12\n"
    "time_s,PLANE LATITUDE,SIM,PAUSE_EX1,IS SLEW ACTIVE,EVENT\n"
    "0,47.0,1,0,0,\n"
    "1,47.1,1,0,0,\n"
    "2,0.0,0,9,0,SimStop\n"
    "3,0.0,0,9,0,\n"
    "4,46.2,1,0,0,FlightLoaded;Sim\n"
    "5,46.3,1,0,1,\n";

TEST(RecordingState, EventsBeginTheirRowsAndStateChangesAreDelivered) {
  const auto recording = Recording::parse(kMenuQuit);
  ASSERT_TRUE(recording);
  using E = simreplay::RecordedEvent;
  EXPECT_EQ(recording->events_at(0), std::vector<E>{});
  EXPECT_EQ(recording->events_at(1), std::vector<E>{});
  EXPECT_EQ(recording->events_at(2),
            (std::vector<E>{{"SimStop", 0}, {"Sim", 0}, {"Pause_EX1", 9}}));
  EXPECT_EQ(recording->events_at(3), std::vector<E>{});
  EXPECT_EQ(recording->events_at(4),
            (std::vector<E>{{"FlightLoaded", 0}, {"Sim", 1}, {"Pause_EX1", 0}}))
      << "a change named in EVENT is delivered once";
  EXPECT_EQ(recording->sim_state_at(2.5), 0u);
  EXPECT_EQ(recording->sim_state_at(4.0), 1u);
  EXPECT_EQ(recording->sim_version(), 12u);
}

TEST(RecordingState, ContinuousValuesStepAcrossABreak) {
  const auto recording = Recording::parse(kMenuQuit);
  ASSERT_TRUE(recording);
  EXPECT_DOUBLE_EQ(recording->number_at("PLANE LATITUDE", 0.5), 47.05) << "no break: a glide";
  EXPECT_DOUBLE_EQ(recording->number_at("PLANE LATITUDE", 1.5), 47.1) << "into the menus";
  EXPECT_DOUBLE_EQ(recording->number_at("PLANE LATITUDE", 3.5), 0.0) << "out of them";
  EXPECT_DOUBLE_EQ(recording->number_at("PLANE LATITUDE", 4.5), 46.2) << "slew starts";
}

TEST(RecordingState, WithoutStateColumnsTheSimulatorFliesAndIs2020) {
  const auto recording = Recording::parse("time_s,PLANE LATITUDE\n0,1\n1,2\n");
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->events_at(1), std::vector<simreplay::RecordedEvent>{});
  EXPECT_EQ(recording->sim_state_at(0.5), 1u);
  EXPECT_EQ(recording->sim_version(), 11u);
  EXPECT_DOUBLE_EQ(recording->number_at("PLANE LATITUDE", 0.5), 1.5);
}

}  // namespace
