// Which readings are flown, as a table of short runs of reports and readings: what is held back,
// what breaks the descent trace, when the activity changes, and a jump noticed once per episode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/reading_filter.h"

namespace {

using corvane_skyloom::ReadingFilter;
using corvane_skyloom::platform::SimEvent;
using corvane_skyloom::platform::SimEventKind;
using corvane_skyloom::sim::Sample;
using corvane_skyloom::sim_activity::Activity;

// On final at 110 kt, a second apart: 0.03 nm a second.
Sample on_final(int second) {
  Sample s;
  // A degree of latitude is about 60 nm, so 0.0005 degrees is 0.03 nm, which agrees with 110 kt /
  // 3600 s = 0.0306 nm. Position and speed have to match, or the filter would take the steady
  // approach for a jump.
  s.lat = 47.2602 + 0.0005 * second;
  s.lon = 11.3439;
  s.altitude_ft = 2000 - 10 * second;
  s.gs_kt = 110;
  s.on_ground = false;
  return s;
}

// Only the latitude changes and the speed stays at 110 kt. Going from about 47.26 to 48.5 is some
// 74 nm in one second, far beyond what that speed allows.
Sample moved(Sample s, double lat) {
  s.lat = lat;
  return s;
}

// Slewing is told by the reading itself, unlike pauses and menus, which arrive as reports.
Sample slewing(Sample s) {
  s.slew_active = true;
  return s;
}

// One step is one call of judge(): the reports that came in since the last reading, the reading,
// and the expected judgement.
struct Step {
  std::vector<SimEvent> reports;
  Sample reading;
  // What the judgement must say.
  bool flown;
  bool trace_broken;
  // Holds the activity that was left, not the new one, and is empty when the activity stays the
  // same.
  std::optional<Activity> changed_from;
  bool jump_began = false;
};

const SimEvent kInControl{SimEventKind::sim, 1};
const SimEvent kPaused{SimEventKind::pause_ex1, corvane_skyloom::platform::PAUSE_FULL};
const SimEvent kRunning{SimEventKind::pause_ex1, 0};

TEST(ReadingFilter, WhatIsFlownWhatWaitsAndWhatEndsTheTrace) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  // In the last row the second move, 48.5 to 49.7, is again about 72 nm, so it belongs to the same
  // episode and is not announced twice. From 49.7 to 49.7005 is 0.03 nm, which fits the speed and
  // is flown. The first row makes the same move to 48.5 without any report and expects it to be
  // flown.
  const std::vector<Row> rows = {
      {"a source that reports nothing: every reading flown, a jump taken as given",
       {{{}, on_final(0), true, false, std::nullopt},
        {{}, moved(on_final(1), 48.5), true, false, std::nullopt}}},
      {"a pause holds readings back and keeps the trace",
       {{{kInControl}, on_final(0), true, false, std::nullopt},
        {{kPaused}, on_final(1), false, false, Activity::flying},
        {{}, on_final(1), false, false, std::nullopt},
        {{kRunning}, on_final(2), true, false, Activity::paused}}},
      {"menus: held back, and the flight's path ends",
       {{{kInControl}, on_final(0), true, false, std::nullopt},
        {{{SimEventKind::sim, 0}}, on_final(1), false, true, Activity::flying},
        {{{SimEventKind::sim_stop, 0}}, on_final(1), false, true, std::nullopt}}},
      {"slewing: held back and the trace starts afresh",
       {{{kInControl}, on_final(0), true, false, std::nullopt},
        {{}, slewing(on_final(1)), false, true, Activity::flying},
        {{{SimEventKind::position_changed, 0}}, on_final(5), true, true, Activity::slewing}}},
      {"a crash ends the trace",
       {{{kInControl}, on_final(0), true, false, std::nullopt},
        {{{SimEventKind::crashed, 0}}, on_final(1), false, true, Activity::flying}}},
      {"a jump is held back, noticed once, and the steady path after it is flown",
       {{{kInControl}, on_final(0), true, false, std::nullopt},
        {{}, moved(on_final(1), 48.5), false, true, std::nullopt, true},
        {{}, moved(on_final(2), 49.7), false, true, std::nullopt, false},
        {{}, moved(on_final(3), 49.7005), true, false, std::nullopt}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReadingFilter filter;
    filter.attached();
    double now = 100.0;
    // The clock advances one second a step, the spacing on_final() assumes; another interval would
    // change the speed implied by two readings.
    for (std::size_t i = 0; i < row.steps.size(); ++i, now += 1.0) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = row.steps[i];
      const ReadingFilter::Judged judged = filter.judge(step.reports, step.reading, now);
      EXPECT_EQ(judged.flown, step.flown);
      EXPECT_EQ(judged.trace_broken, step.trace_broken);
      EXPECT_EQ(judged.changed_from, step.changed_from);
      EXPECT_EQ(judged.jump_began.has_value(), step.jump_began);
    }
  }
}

TEST(ReadingFilter, ANewConnectionForgetsWhatTheSimulatorSaid) {
  ReadingFilter filter;
  filter.attached();
  // The judgement is ignored; the call is there to leave the filter in a pause.
  filter.judge({kPaused}, on_final(0), 100.0);
  filter.attached();
  // No report comes with this reading, so it can only be flown if attached() has cleared the
  // pause.
  const auto judged = filter.judge({}, on_final(1), 101.0);
  EXPECT_TRUE(judged.flown);
  EXPECT_EQ(judged.activity, Activity::flying);
  EXPECT_FALSE(judged.changed_from) << "a new connection starts from flying";
}

}  // namespace
