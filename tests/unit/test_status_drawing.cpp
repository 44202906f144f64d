// Drawing the status view by difference: the first drawing sets every part, an unchanged view sets
// nothing, a change reaches only the widgets it touches, an absent telemetry text leaves the shown
// one, and the parts that come and go (the no-flight line, the completion card) are shown and
// hidden only when that changes.
#include "corvane_skyloom/status_drawing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using corvane_skyloom::ActiveFlight;
using corvane_skyloom::Snapshot;
using corvane_skyloom::State;
using corvane_skyloom::StatusDrawing;
using corvane_skyloom::StatusField;
using corvane_skyloom::StatusWidgets;
namespace view = corvane_skyloom::view;

// Writes a chart as one line: the word "chart", the trace values, then " at " and the rate when
// there is one. An empty chart therefore comes out as the bare word "chart", which is what the
// tests expect wherever the chart is cleared.
std::string chart_call(const view::TouchdownChart& chart) {
  std::string call = "chart";
  for (const int value : chart.trace)
    call += " " + std::to_string(value);
  if (chart.landing_rate_fpm) call += " at " + std::to_string(*chart.landing_rate_fpm);
  return call;
}

// Inks are compared by their enum number, so a failing test prints a number and not a color name.
std::string ink(view::Ink color) {
  return "ink" + std::to_string(static_cast<int>(color));
}

// Records every call as one line.
class RecordedWidgets : public StatusWidgets {
 public:
  void set_text(StatusField field, std::string_view text) override {
    // The text is copied into the line because a string_view may point at a string that is gone by
    // the time the test compares the calls.
    calls.push_back("text " + std::to_string(static_cast<int>(field)) + " " + std::string(text));
  }
  void set_color(StatusField field, view::Ink color) override {
    calls.push_back("color " + std::to_string(static_cast<int>(field)) + " " + ink(color));
  }
  void set_visible(StatusField field, bool visible) override {
    calls.push_back("visible " + std::to_string(static_cast<int>(field)) + " " +
                    (visible ? "yes" : "no"));
  }
  void set_dot(view::Ink color) override { calls.push_back("dot " + ink(color)); }
  void set_chart(const view::TouchdownChart& chart) override { calls.push_back(chart_call(chart)); }
  // Hands out the lines recorded so far and leaves the list empty, so each call covers only the
  // drawings since the previous one. Tests also call it just to throw away the lines of a baseline
  // drawing.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
};

// Builds the line that RecordedWidgets::set_text would record. The two formats have to stay the
// same, or every expected text stops matching.
std::string text(StatusField field, std::string_view value) {
  return "text " + std::to_string(static_cast<int>(field)) + " " + std::string(value);
}

// A streaming snapshot in which `samples` drives the altitude and both counters and everything
// else is fixed. Two calls with the same number describe the same view, while 10 and 11 differ
// only in altitude (1010 and 1011 ft) and in the counts.
Snapshot streaming(int samples) {
  Snapshot snap;
  snap.state = State::STREAMING;
  snap.sim_connected = true;
  ActiveFlight flight;
  flight.id = "abcde-12345";
  flight.dep_icao = "EGLL";
  flight.arr_icao = "LFPG";
  snap.flight = flight;
  snap.last_sample = corvane_skyloom::sim::Sample{.altitude_ft = 1000 + samples};
  snap.samples_sent = samples;
  snap.packets_sent = samples;
  return snap;
}

TEST(StatusDrawing, FirstDrawingSetsEveryPartAndAnUnchangedViewSetsNothing) {
  RecordedWidgets widgets;
  StatusDrawing drawing;
  drawing.draw(view::status_view(Snapshot{}), widgets);
  // Eleven texts (no telemetry yet), the dot, the simulator's colour, the four parts that come and
  // go and the (empty) touchdown chart.
  const auto first = widgets.take();
  // 11 + 1 + 1 + 4 + 1 = 18. A part added to the drawing has to be added to this sum as well.
  EXPECT_EQ(first.size(), 18u);
  // The chart is handed over last, and on the first drawing even when it is empty, so the widget
  // never keeps a content the drawing does not know of.
  EXPECT_EQ(first.back(), "chart");
  // A prefix test: rfind from position 0 can match only at the start. The space after the 9 keeps
  // longer field numbers out. The number is a literal and does not follow StatusField when its
  // values are reordered.
  EXPECT_EQ(std::count_if(first.begin(), first.end(),
                          [](const std::string& c) { return c.rfind("text 9 ", 0) == 0; }),
            0)
      << "no telemetry text before the first sample";
  drawing.draw(view::status_view(Snapshot{}), widgets);
  EXPECT_TRUE(widgets.take().empty());
}

// A landing's logbook entry with a contact, `g` at its peak and `bounces` bounces.
corvane_skyloom::logbook::Entry landed_with(double g, int bounces) {
  // Bounce i gets the values 1.0 + i, 1.5 + i and 2.0, so two bounces give {1.0, 1.5, 2.0} and
  // {2.0, 2.5, 2.0}. The expected landing line mentions only the peak and the number of bounces.
  corvane_skyloom::logbook::Entry entry;
  entry.report.outcome = corvane_skyloom::landing::Outcome::landed;
  entry.report.peak_g = g;
  for (int i = 0; i < bounces; ++i)
    entry.report.bounces.push_back({1.0 + i, 1.5 + i, 2.0});
  return entry;
}

// CRVN-ABCDE completed at -150 fpm, with the landing of `landing_flight`.
std::function<void(Snapshot&)> completed_with_landing_of(std::string landing_flight) {
  // The flight is captured by value because the returned function runs after the parameter is
  // gone.
  return [landing_flight](Snapshot& s) {
    s.completed_flight = "CRVN-ABCDE";
    s.landing_rate_fpm = -150.0;
    s.landing = landed_with(1.32, 1);
    s.landing_flight = landing_flight;
  };
}

std::string shown(StatusField field) {
  return "visible " + std::to_string(static_cast<int>(field)) + " yes";
}

TEST(StatusDrawing, EachChangeReachesOnlyTheWidgetsItTouches) {
  // `change` is applied to a second streaming(10) snapshot, and `expected` lists each call the
  // second drawing makes, in order, since the vectors are compared element by element.
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> change;
    std::vector<std::string> expected;
  };
  const std::string dot_red = ink(view::Ink::DotRed);
  // Rows can reach more than the field they change: a revoked state also turns the flight status
  // to "Ready" although the flight is still set, and a missing flight replaces three texts and
  // shows the no-flight line.
  const std::vector<Case> cases = {
      {"one more sample",
       [](Snapshot& s) { s = streaming(11); },
       {text(StatusField::Telemetry, view::telemetry_text(streaming(11).last_sample.value())),
        text(StatusField::Counter, view::counter_text(11, 11))}},
      {"a message",
       [](Snapshot& s) { s.message = "Corvane is slow"; },
       {text(StatusField::Message, "Corvane is slow")}},
      {"no sample keeps the telemetry text", [](Snapshot& s) { s.last_sample.reset(); }, {}},
      {"simulator gone",
       [](Snapshot& s) { s.sim_connected = false; },
       {text(StatusField::Simulator, "DISCONNECTED"),
        "color " + std::to_string(static_cast<int>(StatusField::Simulator)) + " " +
            ink(view::MUTED)}},
      {"revoked",
       [](Snapshot& s) { s.state = State::AUTH_ERROR; },
       {text(StatusField::State, corvane_skyloom::state_text(State::AUTH_ERROR)), "dot " + dot_red,
        text(StatusField::FlightStatus, "Ready")}},
      {"flight gone",
       [](Snapshot& s) { s.flight.reset(); },
       {text(StatusField::FlightId, view::NO_VALUE), text(StatusField::FlightRoute, view::NO_VALUE),
        text(StatusField::FlightStatus, view::NO_VALUE),
        "visible " + std::to_string(static_cast<int>(StatusField::NoFlight)) + " yes"}},
      {"flight completed",
       [](Snapshot& s) {
         s.completed_flight = "CRVN-ABCDE";
         // A rate without a trace fills only the completion card. The chart stays empty as before,
         // so no chart line is expected.
         s.landing_rate_fpm = -612.7;
       },
       {text(StatusField::Completion, view::completion_text("CRVN-ABCDE", -612.7)),
        "visible " + std::to_string(static_cast<int>(StatusField::Completion)) + " yes"}},
      {"flight completed with its touchdown trace",
       [](Snapshot& s) {
         s.completed_flight = "CRVN-ABCDE";
         s.landing_rate_fpm = -150.0;
         s.touchdown_trace = std::vector<int>{-400, -250, -150};
       },
       {text(StatusField::Completion, view::completion_text("CRVN-ABCDE", -150.0)),
        "visible " + std::to_string(static_cast<int>(StatusField::Completion)) + " yes",
        chart_call({{-400, -250, -150}, -150.0})}},
      {"flight completed with its landing's report",
       completed_with_landing_of("CRVN-ABCDE"),
       {text(StatusField::Completion, view::completion_text("CRVN-ABCDE", -150.0)),
        shown(StatusField::Completion), text(StatusField::LandingLine, "1.32 G \xC2\xB7 1 bounce"),
        shown(StatusField::LandingLine), shown(StatusField::LandingReport)}},
      {"another flight's landing is not this completion's",
       completed_with_landing_of("CRVN-FGHIJ"),
       {text(StatusField::Completion, view::completion_text("CRVN-ABCDE", -150.0)),
        shown(StatusField::Completion)}},
      {"a trace without a completed flight draws nothing",
       [](Snapshot& s) {
         // Without a completed flight the view's chart stays empty, equal to the one already
         // shown, so nothing is set.
         s.touchdown_trace = std::vector<int>{-400, -150};
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder and a new drawing for each row, because a drawing remembers what it last
    // showed and would carry one row's change into the next.
    RecordedWidgets widgets;
    StatusDrawing drawing;
    drawing.draw(view::status_view(streaming(10)), widgets);
    // Drops the calls of the first drawing, which sets every part; only the difference made by the
    // change is compared.
    widgets.take();
    Snapshot next = streaming(10);
    c.change(next);
    drawing.draw(view::status_view(next), widgets);
    EXPECT_EQ(widgets.take(), c.expected);
  }
}

// The chart is handed over only when what it draws changes: a new trace or rate redraws it, the
// same one again (or a rate that is not a number, which never equals itself) does not, and the
// card going takes the chart with it.
TEST(StatusDrawing, TheTouchdownChartIsSetOnlyWhenItChanges) {
  const auto completed = [](std::vector<int> trace, double rate) {
    Snapshot snap = streaming(10);
    snap.completed_flight = "CRVN-ABCDE";
    snap.landing_rate_fpm = rate;
    snap.touchdown_trace = std::move(trace);
    return snap;
  };
  // Keeps only the chart lines, since a changed rate or a vanished completion also alters texts
  // and visibility that this test does not look at.
  const auto charts = [](const std::vector<std::string>& calls) {
    std::vector<std::string> found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                 [](const std::string& call) { return call.rfind("chart", 0) == 0; });
    return found;
  };
  // The expected line for this rate has no " at " part: the view passes on a missing rate instead
  // of the NaN, and two missing rates compare equal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Step {
    const char* name;
    Snapshot snap;
    std::vector<std::string> expected;
  };
  // The steps run in this order on one drawing, and each expectation is relative to the step
  // before it. Moving a step changes what its neighbours should record.
  const std::vector<Step> steps = {
      {"first completion", completed({-300, -120}, -120.4), {chart_call({{-300, -120}, -120.4})}},
      {"the same again", completed({-300, -120}, -120.4), {}},
      {"a new trace", completed({-300, -130}, -120.4), {chart_call({{-300, -130}, -120.4})}},
      {"a rate that is not a number",
       completed({-300, -130}, nan),
       {chart_call({{-300, -130}, std::nullopt})}},
      {"still not a number", completed({-300, -130}, nan), {}},
      {"the completion gone", streaming(10), {"chart"}},
      {"still gone", streaming(10), {}},
  };
  RecordedWidgets widgets;
  StatusDrawing drawing;
  drawing.draw(view::status_view(streaming(10)), widgets);
  widgets.take();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    drawing.draw(view::status_view(step.snap), widgets);
    EXPECT_EQ(charts(widgets.take()), step.expected);
  }
}

TEST(StatusDrawing, TheTelemetryTextStaysThroughSnapshotsWithoutASample) {
  RecordedWidgets widgets;
  StatusDrawing drawing;
  drawing.draw(view::status_view(streaming(3)), widgets);
  // The same snapshot with only the sample taken away, so nothing but the telemetry text could
  // differ.
  Snapshot empty = streaming(3);
  empty.last_sample.reset();
  drawing.draw(view::status_view(empty), widgets);
  widgets.take();
  // The same sample as the one shown, after a snapshot without one: nothing to set.
  drawing.draw(view::status_view(streaming(3)), widgets);
  EXPECT_TRUE(widgets.take().empty());
  // Stops the test here when nothing is remembered, because the next line dereferences the result.
  ASSERT_TRUE(drawing.shown());
  // The drawing's memory keeps the text through the snapshot without a sample. Had that snapshot
  // erased it, the third drawing would have set the text again.
  EXPECT_EQ(drawing.shown()->telemetry, view::telemetry_text(streaming(3).last_sample.value()));
}

}  // namespace
