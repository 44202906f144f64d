// What the completion card's touchdown chart draws, computed from the descent trace that went
// with the touchdown sample: the descent line (oldest value left), a zero line, the last value
// marked, the landing rate beside the mark, and its scale: "0" at the zero line, the lowest value
// at its height and the time the trace spans under the plot. Everything is in pixels inside the
// chart's box, its origin at the top left; the Win32 layer only draws it in the theme's colours.
//
//   const layout::Size label = measure_text(touchdown_chart::rate_label(rate));  // pixels
//   const auto texts = touchdown_chart::scale_texts(trace);                      // measured too
//   if (auto chart = touchdown_chart::plan(trace, rate, dpi, label, sizes)) draw(*chart);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/layout.h"

namespace corvane_skyloom::touchdown_chart {

// The newest values drawn, at most.
inline constexpr std::size_t MAX_VALUES = 40;
// The chart's box and its parts, in 96-DPI units.
inline constexpr layout::Size BOX_96{260, 80};
inline constexpr int INSET_96 = 4;  // kept clear inside the box's edges
inline constexpr int MARK_RADIUS_96 = 3;
inline constexpr int LABEL_GAP_96 = 6;  // between the mark and its label
inline constexpr int SCALE_GAP_96 = 4;  // between the scale's values and the plot
// The trace holds this many values a second (the capture's reads per engine tick).
inline constexpr int VALUES_PER_SECOND = 13;

// The scale's texts: "0", the lowest value ("-700"; empty when no value is below zero) and the
// time the drawn values span: `span_s` when known, to a tenth of a second below 10 s ("last
// 0.7 s"), else estimated from the high-rate reads' pace ("last 3 s").
struct ScaleTexts {
  std::string zero;
  std::string lowest;
  std::string span;
  bool operator==(const ScaleTexts&) const = default;
};
ScaleTexts scale_texts(const std::vector<int>& trace,
                       const std::optional<double>& span_s = std::nullopt);

// Those texts' sizes in pixels, as the caller measured them (zero: not drawn).
struct ScaleSizes {
  layout::Size zero;
  layout::Size lowest;
  layout::Size span;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Chart {
  layout::Size box;         // the whole chart
  std::vector<Point> line;  // the descent line, one point per value, oldest first
  int zero_y = 0;           // the zero line runs across the plot at this height
  int plot_left = 0;        // the plot's horizontal extent (the label sits right of it)
  int plot_right = 0;
  Point mark;  // the last value
  int mark_radius = 0;
  std::string label;        // "-150 fpm"; empty when there is no landing rate
  layout::Rect label_rect;  // where the label goes (empty without a label)
  // The scale: where each of scale_texts() goes; an empty rectangle is not drawn (the lowest
  // value where it would cover the zero's).
  layout::Rect zero_rect;
  layout::Rect lowest_rect;
  layout::Rect span_rect;
  bool operator==(const Chart&) const = default;
};

// "{rate} fpm" with the rate made whole toward zero, as the card's text writes it; empty when
// there is no rate or it is not a finite number.
std::string rate_label(const std::optional<double>& landing_rate_fpm);

// What a screen reader is told of the chart: "Touchdown -190 fpm; descent from -700 fpm" (the
// landing rate, or the last value without one, and the steepest value drawn); empty without a
// trace.
std::string spoken_text(const std::vector<int>& trace,
                        const std::optional<double>& landing_rate_fpm);

// The chart for `trace` at `dpi`, leaving room right of the plot for a label of `label_size`
// pixels, left of it for the scale's values and under it for its time span; nothing when the
// trace is empty.
std::optional<Chart> plan(const std::vector<int>& trace,
                          const std::optional<double>& landing_rate_fpm, int dpi,
                          layout::Size label_size, const ScaleSizes& scale = {});

}  // namespace corvane_skyloom::touchdown_chart
