// What the landing window, the completion card's second line and the landing notification show of
// a touchdown report: figure rows, three charts (vertical speed, height above the ground, G) over
// the last 15 s before the contact to 5 s after it with the contact and each bounce marked, and
// each chart's text for a screen reader. The Win32 layer only draws these.
//
//   const auto kept = landing_view::chart_frames(frames, report);   // also what the logbook keeps
//   const landing_view::LandingView shown = landing_view::landing_view(report, kept);
//   second_line = landing_view::card_line(report);  // "1.32 G · 1 bounce · 8 kt crosswind ..."
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "corvane_skyloom/layout.h"
#include "corvane_skyloom/touchdown_report.h"

namespace corvane_skyloom::landing_view {

// The charts span this, in seconds from the contact.
inline constexpr double CHART_FROM_S = -15.0;
inline constexpr double CHART_TO_S = 5.0;
// The frames kept for the charts: one per tenth of a second (the one furthest from 1 G in it, so
// a spike of a tenth of a second survives), plus the last frame in the air and the contact's.
inline constexpr int CHART_FRAMES_PER_S = 10;
inline constexpr std::size_t MAX_CHART_FRAMES =
    static_cast<std::size_t>((CHART_TO_S - CHART_FROM_S) * CHART_FRAMES_PER_S) + 3;

// A frame as the charts (and the logbook) keep it: its time from the contact and what is drawn.
struct ChartFrame {
  float t_s = 0;  // seconds from the contact, - = before
  float vs_fpm = 0;
  float agl_ft = 0;
  float g_force = 0;
  bool on_ground = false;
  bool operator==(const ChartFrame&) const = default;
};

// The frames the charts draw, oldest first, at most MAX_CHART_FRAMES; none without a contact.
// Values that are not finite numbers are left out with their frame.
std::vector<ChartFrame> chart_frames(std::span<const landing::Frame> frames,
                                     const landing::Report& report);

struct Row {
  std::string label;
  std::string value;
  bool operator==(const Row&) const = default;
};

struct Point {
  double t_s = 0;  // from the contact
  double value = 0;
  bool operator==(const Point&) const = default;
};

struct Series {
  std::string name;  // "Vertical speed"
  std::string unit;  // "fpm"
  std::vector<Point> points;
  // The value range the chart shows: the points' and the reference line's (0 fpm, 0 ft, 1 G).
  double low = 0;
  double high = 0;
  double reference = 0;
  bool operator==(const Series&) const = default;
};

struct LandingView {
  std::string title;  // "Landing report"
  std::vector<Row> figures;
  Series vertical_speed;
  Series height;
  Series g_force;
  std::vector<double> bounce_marks_s;  // from the contact; the contact's mark is at 0
  // Each chart's text equivalent, in the order vertical speed, height, G.
  std::vector<std::string> chart_texts;
  bool operator==(const LandingView&) const = default;
};

LandingView landing_view(const landing::Report& report, std::span<const ChartFrame> frames);

// The figure rows: "Landing rate", "Sink before contact", "Peak G", "Bounces", "Speed at contact",
// "Pitch at contact", "Bank at contact", "Sideslip at contact", "Headwind", "Crosswind"; "—" for
// a value not measured. Without a contact one row says why.
std::vector<Row> figure_rows(const landing::Report& report);

// "Vertical speed: -650 fpm 15 s before contact, -420 fpm 10 s before, -300 fpm 5 s before,
// -110 fpm at contact, 0 fpm 5 s after; bounce 1.0 s after contact"; the G chart adds its peak.
// "{name}: no values" without points.
std::string chart_text(const Series& series, std::span<const double> bounce_marks_s);

// The completion card's second line: "1.32 G · 1 bounce · 8 kt crosswind from the left"; the parts
// measured, empty without a contact.
std::string card_line(const landing::Report& report);

// The landing notification's text: "Landing verified\nLanding rate: -142 fpm · 1.32 G · no
// bounces"; without a verified rate "Landing could not be verified" and, when measured here,
// "\nMeasured: -150 fpm · 1.32 G · 1 bounce".
std::string notification_text(const landing::Report& report);

// The series' points in a plot of `size` pixels (origin top left; the time span left to right,
// `high` at the top). Nothing for an empty plot.
struct Pixel {
  int x = 0;
  int y = 0;
  bool operator==(const Pixel&) const = default;
};
std::vector<Pixel> plot(const Series& series, layout::Size size);
// The x of `t_s` (seconds from the contact) in such a plot.
int plot_x(double t_s, layout::Size size);

}  // namespace corvane_skyloom::landing_view
