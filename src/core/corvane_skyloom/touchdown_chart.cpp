/*
 * Turns a descent trace and landing rate into the texts and pixel geometry of a touchdown chart,
 * without drawing anything. The texts come from rate_label, scale_texts and spoken_text; plan
 * takes text sizes as input, reserves room for them, and then maps the values into what is left of
 * the box. Texts and plot use the same newest MAX_VALUES values, so the lowest value shown belongs
 * to the line drawn.
 */
#include "corvane_skyloom/touchdown_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace corvane_skyloom::touchdown_chart {

namespace {

// `numerator / denominator` rounded half away from zero; the denominator is positive.
std::int64_t rounded_div(std::int64_t numerator, std::int64_t denominator) {
  // Integer division truncates toward zero, so negatives are rounded as positives and negated: 7 /
  // 2 gives 4 and -7 / 2 gives -4.
  const std::int64_t half = denominator / 2;
  return numerator >= 0 ? (numerator + half) / denominator : -((-numerator + half) / denominator);
}

}  // namespace

std::string rate_label(const std::optional<double>& landing_rate_fpm) {
  if (!landing_rate_fpm || !std::isfinite(*landing_rate_fpm)) return "";
  char buffer[400];
  // The fraction is cut, not rounded: -123.9 gives "-123". The buffer holds even the largest
  // double, which prints 309 digits. A rate of -0.4 becomes "-0", which is corrected below.
  std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(*landing_rate_fpm));
  std::string rate = buffer;
  if (rate == "-0") rate = "0";
  return rate + " fpm";
}

ScaleTexts scale_texts(const std::vector<int>& trace, const std::optional<double>& span_s) {
  if (trace.empty()) return {};
  const auto first = trace.size() > MAX_VALUES ? trace.end() - MAX_VALUES : trace.begin();
  const int lowest = *std::min_element(first, trace.end());
  const auto count = static_cast<int>(trace.end() - first);
  std::string span;
  // The measured span covers the whole trace, so it is used only when no older values were left
  // out; otherwise the count of values gives an estimate in whole seconds.
  if (span_s && std::isfinite(*span_s) && *span_s > 0 && *span_s < 10.0 &&
      static_cast<std::size_t>(count) == trace.size()) {
    char buffer[32];
    // A span such as 0.04 s would otherwise read "0.0".
    std::snprintf(buffer, sizeof buffer, "last %.1f s", std::max(0.1, *span_s));
    span = buffer;
  } else {
    const int seconds = std::max(1, (count + VALUES_PER_SECOND / 2) / VALUES_PER_SECOND);
    span = "last " + std::to_string(seconds) + " s";
  }
  return {"0", lowest < 0 ? std::to_string(lowest) : "", span};
}

std::string spoken_text(const std::vector<int>& trace,
                        const std::optional<double>& landing_rate_fpm) {
  if (trace.empty()) return "";
  const auto first = trace.size() > MAX_VALUES ? trace.end() - MAX_VALUES : trace.begin();
  std::string touchdown = rate_label(landing_rate_fpm);
  // Without a usable landing rate, the last trace value stands in for it.
  if (touchdown.empty()) touchdown = std::to_string(trace.back()) + " fpm";
  return "Touchdown " + touchdown + "; descent from " +
         std::to_string(*std::min_element(first, trace.end())) + " fpm";
}

std::optional<Chart> plan(const std::vector<int>& trace,
                          const std::optional<double>& landing_rate_fpm, int dpi,
                          layout::Size label_size, const ScaleSizes& scale) {
  if (trace.empty()) return std::nullopt;
  const auto first = trace.size() > MAX_VALUES ? trace.end() - MAX_VALUES : trace.begin();
  const std::vector<int> values(first, trace.end());

  Chart chart;
  chart.box = {layout::scale(BOX_96.width, dpi), layout::scale(BOX_96.height, dpi)};
  chart.mark_radius = layout::scale(MARK_RADIUS_96, dpi);
  chart.label = rate_label(landing_rate_fpm);
  const int inset = layout::scale(INSET_96, dpi);
  const int label_room =
      chart.label.empty() ? 0 : layout::scale(LABEL_GAP_96, dpi) + std::max(0, label_size.width);

  // The plot keeps the mark's radius clear of its edges so the mark is drawn whole; the label
  // never takes more than half the width.
  const int edge = inset + chart.mark_radius;
  const int scale_width = std::max(scale.zero.width, scale.lowest.width);
  const int scale_gap = scale_width > 0 ? layout::scale(SCALE_GAP_96, dpi) : 0;
  chart.plot_left = edge + scale_width + scale_gap;
  // The outer max keeps the width from going negative: in a box too narrow for its texts the plot
  // shrinks to one column.
  chart.plot_right = std::max(
      chart.plot_left, chart.box.width - 1 - edge - std::min(label_room, chart.box.width / 2));
  const int top = edge;
  const int bottom = std::max(top, chart.box.height - 1 - edge - std::max(0, scale.span.height));

  // The vertical range always holds zero, so the zero line lies inside the plot.
  const std::int64_t high =
      std::max<std::int64_t>(0, *std::max_element(values.begin(), values.end()));
  std::int64_t low = std::min<std::int64_t>(0, *std::min_element(values.begin(), values.end()));
  // Also keeps high - low above zero, which y_of divides by.
  if (high == low) low = high - 1;  // all zero: a flat line at the top
  const auto y_of = [&](std::int64_t value) {
    // With high 0, low -600, top 10 and bottom 70, a value of -300 gives 300 * 60 / 600 = 30, so y
    // is 40. Larger values lie higher up.
    return top + static_cast<int>(rounded_div((high - value) * (bottom - top), high - low));
  };
  const std::int64_t steps = static_cast<std::int64_t>(values.size()) - 1;
  // Values are spread evenly with both ends exact: four values between x 20 and 110 fall at 20,
  // 50, 80 and 110.
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A single value sits at the right end, where the touchdown is.
    const int x =
        steps == 0
            ? chart.plot_right
            : chart.plot_left +
                  static_cast<int>(rounded_div(
                      static_cast<std::int64_t>(i) * (chart.plot_right - chart.plot_left), steps));
    chart.line.push_back({x, y_of(values[i])});
  }
  chart.zero_y = y_of(0);
  chart.mark = chart.line.back();

  // The scale's values right-aligned left of the plot, each centred on its height; the time span
  // under the plot's left end.
  const auto beside_plot = [&](layout::Size size, int y) {
    if (size.width <= 0) return layout::Rect{};
    // Near an edge the text is shifted to stay inside: height 12 centred on y 4 would start at -2
    // and is moved to 0. The inner max keeps the upper limit from falling below the lower one,
    // which std::clamp requires.
    const int top_y =
        std::clamp(y - size.height / 2, 0, std::max(0, chart.box.height - size.height));
    return layout::Rect{chart.plot_left - scale_gap - size.width, top_y, size.width, size.height};
  };
  chart.zero_rect = beside_plot(scale.zero, chart.zero_y);
  if (low < 0) {
    chart.lowest_rect = beside_plot(scale.lowest, y_of(low));
    const layout::Rect& z = chart.zero_rect;
    const layout::Rect& l = chart.lowest_rect;
    // When the two texts overlap in height, zero stays and the lowest value goes: 4 to 16 and 10
    // to 22 overlap, while 4 to 16 and 16 to 28 only touch and both stay.
    if (z.height > 0 && l.y < z.y + z.height && z.y < l.y + l.height) chart.lowest_rect = {};
  }
  if (scale.span.width > 0) {
    chart.span_rect = {chart.plot_left, chart.box.height - scale.span.height,
                       std::min(scale.span.width, chart.box.width - chart.plot_left),
                       scale.span.height};
  }

  if (!chart.label.empty()) {
    // Beside the mark, centred on it, kept inside the box.
    const int x = chart.mark.x + chart.mark_radius + layout::scale(LABEL_GAP_96, dpi);
    const int height = std::max(0, label_size.height);
    const int y = std::clamp(chart.mark.y - height / 2, 0, std::max(0, chart.box.height - height));
    // A label wider than the room right of the mark gets a rectangle cut at the box's edge.
    chart.label_rect = {x, y, std::max(0, std::min(label_size.width, chart.box.width - x)), height};
  }
  return chart;
}

}  // namespace corvane_skyloom::touchdown_chart
