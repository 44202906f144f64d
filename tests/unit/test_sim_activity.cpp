// What the simulator is doing at a reading: the simulator's reports folded into signals, the
// classification of a reading, and the jump rule.
#include <gtest/gtest.h>

#include <vector>

#include "corvane_skyloom/sim_activity.h"

namespace {

using corvane_skyloom::platform::SimEvent;
using corvane_skyloom::platform::SimEventKind;
using corvane_skyloom::sim::Sample;
using namespace corvane_skyloom::sim_activity;

// Builds an airborne reading from just the fields these tests vary. The 120 kt default gives the
// jump rows a known speed to reckon with, and the empty slew flag stands for a simulator that gave
// no answer, which is not the same as an answer of false. Fields not set here keep the defaults of
// Sample.
Sample at(double lat, double lon, int gs_kt = 120, std::optional<bool> slewing = std::nullopt) {
  Sample s;
  s.lat = lat;
  s.lon = lon;
  s.gs_kt = gs_kt;
  s.on_ground = false;
  s.slew_active = slewing;
  return s;
}

// Folds the reports from first to last, starting from default Signals. observe returns the new
// state instead of changing its argument, so each result has to be assigned back or the history
// would be lost. The order counts: a stop followed by a start ends in flight, the reverse ends in
// the menus. An empty list gives the state of a source that has reported nothing.
Signals after(const std::vector<SimEvent>& events) {
  Signals signals;
  for (const auto& event : events)
    signals = observe(signals, event);
  return signals;
}

TEST(SimActivity, ClassifiesEachReadingFromTheReportsAndTheReadingTogether) {
  struct Row {
    const char* what;
    std::vector<SimEvent> reports;
    Sample reading;
    Activity expected;
  };
  const Sample final_approach = at(47.26, 11.34);
  // The rows together fix which sign wins. The exact 0,0 position and the menus beat slewing,
  // slewing beats a pause, and a pause beats flying. So pause 4 with the slew flag set is slewing,
  // while sim 0 with the same flag is in_menus. The pause value is read as bits: 1, 4 and 8 each
  // pause, 2 alone does not, and 9 is 8 and 1 together.
  const Row rows[] = {
      {"nothing reported: a scripted source flies", {}, final_approach, Activity::flying},
      {"the user is in control", {{SimEventKind::sim, 1}}, final_approach, Activity::flying},
      {"the interface, by the state answer",
       {{SimEventKind::sim, 0}},
       final_approach,
       Activity::in_menus},
      {"stopped",
       {{SimEventKind::sim_start, 0}, {SimEventKind::sim_stop, 0}},
       final_approach,
       Activity::in_menus},
      {"a reset: stop, start, stop, start",
       {{SimEventKind::sim_stop, 0},
        {SimEventKind::sim_start, 0},
        {SimEventKind::sim_stop, 0},
        {SimEventKind::sim_start, 0}},
       final_approach,
       Activity::flying},
      {"the menus' placeholder at 0,0 with no report", {}, at(0.0, 0.0, 0), Activity::in_menus},
      {"0,0 although the simulator says it flies (a 2024 menu without SimStop)",
       {{SimEventKind::sim, 1}},
       at(0.0, 0.0, 0),
       Activity::in_menus},
      {"near 0,0 is a position", {}, at(0.0, 1e-7), Activity::flying},
      {"crashed", {{SimEventKind::crashed, 0}}, final_approach, Activity::in_menus},
      {"crash screen over",
       {{SimEventKind::crashed, 0}, {SimEventKind::crash_reset, 0}},
       final_approach,
       Activity::flying},
      {"full pause", {{SimEventKind::pause_ex1, 1}}, final_approach, Activity::paused},
      {"legacy flag alone is no pause",
       {{SimEventKind::pause_ex1, 2}},
       final_approach,
       Activity::flying},
      {"active pause", {{SimEventKind::pause_ex1, 4}}, final_approach, Activity::paused},
      {"the simulator's own pause (Esc menu)",
       {{SimEventKind::pause_ex1, 8}},
       final_approach,
       Activity::paused},
      {"pause ended",
       {{SimEventKind::pause_ex1, 8}, {SimEventKind::pause_ex1, 0}},
       final_approach,
       Activity::flying},
      {"2024's 9 on the way to the menu, position still real",
       {{SimEventKind::pause_ex1, 9}},
       final_approach,
       Activity::paused},
      {"2024's 9 with the placeholder position",
       {{SimEventKind::pause_ex1, 9}},
       at(0.0, 0.0, 0),
       Activity::in_menus},
      {"slewing", {{SimEventKind::sim, 1}}, at(47.26, 11.34, 0, true), Activity::slewing},
      {"slewing while paused still empties the trace",
       {{SimEventKind::pause_ex1, 4}},
       at(47.26, 11.34, 0, true),
       Activity::slewing},
      {"slewing in the menus is the menus",
       {{SimEventKind::sim, 0}},
       at(47.26, 11.34, 0, true),
       Activity::in_menus},
      {"slew flag unknown", {}, at(47.26, 11.34, 120, std::nullopt), Activity::flying},
      {"new flight loaded and started",
       {{SimEventKind::sim_stop, 0}, {SimEventKind::flight_loaded, 0}, {SimEventKind::sim, 1}},
       final_approach,
       Activity::flying},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message, as all rows share the one assertion below.
    SCOPED_TRACE(row.what);
    EXPECT_EQ(classify(after(row.reports), row.reading), row.expected);
  }
}

TEST(SimActivity, OnlyReportsOfAnotherPathBreakTheDescent) {
  const struct {
    SimEventKind kind;
    bool breaks;
  } rows[] = {
      {SimEventKind::sim, false},          {SimEventKind::pause_ex1, false},
      {SimEventKind::sim_start, false},    {SimEventKind::sim_stop, true},
      {SimEventKind::flight_loaded, true}, {SimEventKind::crashed, true},
      {SimEventKind::crash_reset, false},  {SimEventKind::position_changed, true},
  };
  // Each kind is tried with the value 1, which matters for sim: 1 leaves the descent whole, while
  // the 0 checked after the loop breaks it.
  for (const auto& row : rows) {
    // The enum is traced as its number, since a scoped enum has no stream output of its own.
    SCOPED_TRACE(static_cast<int>(row.kind));
    EXPECT_EQ(breaks_continuity({row.kind, 1}), row.breaks);
  }
  EXPECT_TRUE(breaks_continuity({SimEventKind::sim, 0})) << "out of the pilot's control";
  EXPECT_FALSE(breaks_continuity({SimEventKind::pause_ex1, 0}));
  // Default Signals count as unknown until something is reported. Even a pause report of 0, which
  // says that nothing is paused, is enough to make them known.
  EXPECT_FALSE(Signals{}.known());
  EXPECT_TRUE(after({{SimEventKind::pause_ex1, 0}}).known());
}

TEST(SimActivity, AJumpIsWhatNoGroundSpeedAtTheFastestSimulationRateExplains) {
  struct Row {
    const char* what;
    Sample from;
    Sample to;
    double elapsed_s;
    bool jump;
  };
  // One minute of latitude is one nautical mile.
  const double nm = 1.0 / 60.0;
  // The allowed way is 16 times the faster speed times the gap, plus 1 nm. Sixty seconds at 120 kt
  // are 2 nm, so 33 nm are allowed and 20 pass. Across the date line the short way is 0.02
  // degrees, or 1.2 nm at the equator, within the 1.53 nm allowed for one second; the long way
  // round would count as a jump. A reading without a position gives false.
  const Row rows[] = {
      {"a second at 120 kt", at(47.0, 11.0), at(47.0 + 0.033 * nm, 11.0), 1.0, false},
      // Ten seconds at 120 kt: 5.33 nm at 16 times the rate, with the margin 6.33 nm; at 10 times
      // it would be 4.33 nm. Either reading's speed explains the way.
      {"16x simulation rate, the speed before", at(47.0, 11.0, 120), at(47.0 + 6.2 * nm, 11.0, 0),
       10.0, false},
      {"16x simulation rate, the speed after", at(47.0, 11.0, 0), at(47.0 + 6.2 * nm, 11.0, 120),
       10.0, false},
      {"beyond 16x simulation rate", at(47.0, 11.0, 120), at(47.0 + 6.5 * nm, 11.0, 120), 10.0,
       true},
      {"just within the margin, standing still", at(47.0, 11.0, 0), at(47.0 + 0.99 * nm, 11.0, 0),
       1.0, false},
      {"beyond the margin, standing still", at(47.0, 11.0, 0), at(47.0 + 1.01 * nm, 11.0, 0), 1.0,
       true},
      {"a teleport to another airport", at(47.26, 11.34), at(46.23, 7.32), 2.0, true},
      {"the menu's random position", at(47.26, 11.34, 0), at(-33.9, 151.2, 0), 1.0, true},
      {"a long gap explains a long way", at(47.0, 11.0), at(47.0 + 20 * nm, 11.0), 60.0, false},
      {"across the date line the short way", at(0.0, 179.99), at(0.0, -179.99), 1.0, false},
      {"no position: nothing to judge", Sample{}, at(47.0, 11.0), 1.0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(unexplained_jump(row.from, row.to, row.elapsed_s), row.jump);
  }
}

TEST(SimActivity, WaitingMessagesSayWhatWaits) {
  // The three escaped bytes are an em dash in UTF-8. The space after them also ends the last
  // escape, because a hex escape takes in every hex digit that follows it.
  EXPECT_EQ(waiting_message(Activity::paused), "Simulator paused \xE2\x80\x94 telemetry waits");
  EXPECT_EQ(waiting_message(Activity::in_menus), "Simulator menus \xE2\x80\x94 telemetry waits");
  // Flying gives an empty text, as there is nothing to wait for.
  EXPECT_EQ(waiting_message(Activity::flying), "");
}

}  // namespace
