#include "corvane_skyloom/touchdown_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace corvane_skyloom::touchdown_chart {

namespace {

// `numerator / denominator` rounded half away from zero; the denominator is positive.
std::int64_t rounded_div(std::int64_t numerator, std::int64_t denominator) {
  const std::int64_t half = denominator / 2;
  return numerator >= 0 ? (numerator + half) / denominator : -((-numerator + half) / denominator);
}

}  // namespace

std::string rate_label(const std::optional<double>& landing_rate_fpm) {
  if (!landing_rate_fpm || !std::isfinite(*landing_rate_fpm)) return "";
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(*landing_rate_fpm));
  std::string rate = buffer;
  if (rate == "-0") rate = "0";
  return rate + " fpm";
}

std::string spoken_text(const std::vector<int>& trace,
                        const std::optional<double>& landing_rate_fpm) {
  if (trace.empty()) return "";
  const auto first = trace.size() > MAX_VALUES ? trace.end() - MAX_VALUES : trace.begin();
  std::string touchdown = rate_label(landing_rate_fpm);
  if (touchdown.empty()) touchdown = std::to_string(trace.back()) + " fpm";
  return "Touchdown " + touchdown + "; descent from " +
         std::to_string(*std::min_element(first, trace.end())) + " fpm";
}

std::optional<Chart> plan(const std::vector<int>& trace,
                          const std::optional<double>& landing_rate_fpm, int dpi,
                          layout::Size label_size) {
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
  chart.plot_left = edge;
  chart.plot_right = std::max(
      chart.plot_left, chart.box.width - 1 - edge - std::min(label_room, chart.box.width / 2));
  const int top = edge;
  const int bottom = std::max(top, chart.box.height - 1 - edge);

  // The vertical range always holds zero, so the zero line lies inside the plot.
  const std::int64_t high =
      std::max<std::int64_t>(0, *std::max_element(values.begin(), values.end()));
  std::int64_t low = std::min<std::int64_t>(0, *std::min_element(values.begin(), values.end()));
  if (high == low) low = high - 1;  // all zero: a flat line at the top
  const auto y_of = [&](std::int64_t value) {
    return top + static_cast<int>(rounded_div((high - value) * (bottom - top), high - low));
  };
  const std::int64_t steps = static_cast<std::int64_t>(values.size()) - 1;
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

  if (!chart.label.empty()) {
    // Beside the mark, centred on it, kept inside the box.
    const int x = chart.mark.x + chart.mark_radius + layout::scale(LABEL_GAP_96, dpi);
    const int height = std::max(0, label_size.height);
    const int y = std::clamp(chart.mark.y - height / 2, 0, std::max(0, chart.box.height - height));
    chart.label_rect = {x, y, std::max(0, std::min(label_size.width, chart.box.width - x)), height};
  }
  return chart;
}

}  // namespace corvane_skyloom::touchdown_chart
