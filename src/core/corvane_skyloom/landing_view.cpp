/*
 * Turns a landing report and the frames around it into what is shown: rows of figures, three chart
 * series with a text for each, short summaries and pixel positions. chart_frames first thins the
 * simulator's frames to small records timed from the contact; landing_view combines such records
 * with the report, and plot scales a series to a given size. The report's own times stay on the
 * simulator's clock, so contact_s is subtracted wherever one is shown. Figures that were not
 * measured appear as a dash or are left out.
 */
#include "corvane_skyloom/landing_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace corvane_skyloom::landing_view {

namespace {

// Spelled as UTF-8 bytes, so the text does not depend on the encoding the compiler assumes for the
// source.
constexpr const char* DOT = " \xC2\xB7 ";     // " · "
constexpr const char* DASH = "\xE2\x80\x94";  // "—"
constexpr const char* DEGREE = "\xC2\xB0";    // "°"

// The arguments pass through C varargs, so their types must match the pattern exactly. snprintf
// cuts the result at 159 characters.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, pattern, args...);
  return buffer;
}

// A whole number as text without a "-0".
std::string whole(double value) {
  std::string text = format("%.0f", value);
  return text == "-0" ? "0" : text;
}

// Like whole(): -0.04 prints as "-0.0" and is returned as "0.0".
std::string one_decimal(double value) {
  std::string text = format("%.1f", value);
  return text == "-0.0" ? "0.0" : text;
}

std::string g_text(double g) {
  return format("%.2f G", g);
}

std::string bounces_text(std::size_t count) {
  if (count == 0) return "no bounces";
  return std::to_string(count) + (count == 1 ? " bounce" : " bounces");
}

// "8 kt from the left", "calm" below a whole knot or without a side; empty when not measured.
std::string crosswind_text(const landing::Report& report) {
  if (!report.crosswind_kt) return {};
  // Compares the rounded text, not the number, so the test agrees with what would be shown: 0.4 kt
  // is "calm", 0.6 kt is "1 kt".
  if (report.crosswind_from == landing::Side::none || whole(*report.crosswind_kt) == "0")
    return "calm";
  return whole(*report.crosswind_kt) + " kt from the " +
         (report.crosswind_from == landing::Side::left ? "left" : "right");
}

// "-142 fpm · 1.32 G · 1 bounce": the rate (when given) and what was measured.
std::string summary(std::optional<int> rate_fpm, const landing::Report& report) {
  std::string text;
  const auto add = [&text](const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += DOT;
    text += part;
  };
  if (rate_fpm) add(std::to_string(*rate_fpm) + " fpm");
  // Peak G and bounces are added for a landing only; for other outcomes the rate stands alone, and
  // without one the text is empty.
  if (report.outcome == landing::Outcome::landed) {
    if (report.peak_g) add(g_text(*report.peak_g));
    add(bounces_text(report.bounces.size()));
  }
  return text;
}

std::string seconds_text(double seconds) {
  return one_decimal(seconds) + " s";
}

// Checks only the values that are charted; chart_frames tests the time itself.
bool finite_frame(const landing::Frame& f) {
  return std::isfinite(f.vs_fpm) && std::isfinite(f.agl_ft) && std::isfinite(f.g_force);
}

// The subtraction happens in double, before narrowing: at 100000 s on the clock a float moves in
// steps of 1/128 s, while the small difference keeps its precision.
ChartFrame kept(const landing::Frame& f, double contact_s) {
  return {static_cast<float>(f.t_s - contact_s), static_cast<float>(f.vs_fpm),
          static_cast<float>(f.agl_ft), static_cast<float>(f.g_force), f.on_ground};
}

// The range starts at the reference and only widens, so the reference line always lies inside the
// chart: heights of 5 to 40 ft with reference 0 give 0 to 40. Without frames, low and high both
// equal the reference.
Series series(std::string name, std::string unit, double reference,
              std::span<const ChartFrame> frames, float ChartFrame::*value) {
  Series out{std::move(name), std::move(unit), {}, reference, reference, reference};
  for (const ChartFrame& f : frames) {
    const double v = f.*value;
    out.points.push_back({f.t_s, v});
    out.low = std::min(out.low, v);
    out.high = std::max(out.high, v);
  }
  return out;
}

// The value nearest to `t_s`, when a point lies within half a second of it.
std::optional<double> value_near(const Series& series, double t_s) {
  const Point* best = nullptr;
  for (const Point& p : series.points) {
    // Strictly nearer, so of two points equally far away the earlier one stays.
    if (!best || std::abs(p.t_s - t_s) < std::abs(best->t_s - t_s)) best = &p;
  }
  if (!best || std::abs(best->t_s - t_s) > 0.5) return std::nullopt;
  return best->value;
}

// The value at the contact: the last point before it (the simulator's state in the last frame
// in the air), else the contact's own.
std::optional<double> value_at_contact(const Series& series) {
  // Relies on the points being in time order, as chart_frames leaves them: the last negative time
  // is then the one closest to the contact.
  const Point* last_air = nullptr;
  for (const Point& p : series.points) {
    if (p.t_s < 0) last_air = &p;
  }
  // A point half a second or more before the contact is too old to stand for it; value_near then
  // looks on both sides of 0.
  if (last_air && last_air->t_s > -0.5) return last_air->value;
  return value_near(series, 0);
}

std::string value_text(const Series& series, double value) {
  if (series.unit == "G") return g_text(value);
  // Small heights keep a decimal: 3.42 is "3.4 ft", 12.4 is "12 ft".
  if (series.unit == "ft" && std::abs(value) < 10) return one_decimal(value) + " ft";
  return whole(value) + " " + series.unit;
}

}  // namespace

// Makes one pass over the frames, keeping one per time slot and remembering the two around the
// contact, then merges, sorts and converts them. The slots hold pointers into `frames`, which are
// used only within this call. Any outcome but a landing gives an empty chart.
std::vector<ChartFrame> chart_frames(std::span<const landing::Frame> frames,
                                     const landing::Report& report) {
  std::vector<ChartFrame> out;
  if (report.outcome != landing::Outcome::landed) return out;
  const double contact_s = report.contact_s;
  const double step = 1.0 / CHART_FRAMES_PER_S;
  // One per tenth of a second: the one furthest from 1 G.
  std::vector<const landing::Frame*> chosen(
      static_cast<std::size_t>((CHART_TO_S - CHART_FROM_S) * CHART_FRAMES_PER_S) + 1, nullptr);
  // Both are noted before the window and finite checks below, which are repeated when they are
  // added to the chart.
  const landing::Frame* last_air = nullptr;
  const landing::Frame* contact = nullptr;
  double previous = -INFINITY;
  for (const landing::Frame& f : frames) {
    // The report's own rule: frames out of order or without a time are skipped.
    if (!std::isfinite(f.t_s) || f.t_s <= previous) continue;
    previous = f.t_s;
    if (f.t_s < contact_s) last_air = &f;
    if (f.t_s == contact_s) contact = &f;
    const double t = f.t_s - contact_s;
    if (t < CHART_FROM_S || t > CHART_TO_S || !finite_frame(f)) continue;
    // With ten slots a second, a frame 0.25 s after CHART_FROM_S falls into slot 2. The extra slot
    // takes a frame exactly at CHART_TO_S.
    const auto bucket = static_cast<std::size_t>(std::floor((t - CHART_FROM_S) / step));
    if (bucket >= chosen.size()) continue;
    const landing::Frame*& slot = chosen[bucket];
    // The distance counts in both directions: 0.7 G replaces 1.1 G, being 0.3 away instead of 0.1.
    // Plain thinning could lose the short peak at touchdown.
    if (!slot || std::abs(f.g_force - 1.0) > std::abs(slot->g_force - 1.0)) slot = &f;
  }
  // The frames on either side of the contact are kept even when another frame won their slot,
  // since value_at_contact reads the value from them.
  for (const landing::Frame* must : {last_air, contact}) {
    if (!must || !finite_frame(*must) || must->t_s - contact_s < CHART_FROM_S) continue;
    chosen.push_back(must);
  }
  // Empty slots must go before the sort, whose comparison dereferences each pointer.
  std::erase(chosen, nullptr);
  std::sort(chosen.begin(), chosen.end(),
            [](const landing::Frame* a, const landing::Frame* b) { return a->t_s < b->t_s; });
  // A frame can be both its slot's choice and one of the two added above. Kept times strictly
  // increase, so equal pointers are neighbours after the sort.
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  for (const landing::Frame* f : chosen)
    out.push_back(kept(*f, contact_s));
  // The cap cuts from the end, dropping the latest frames.
  if (out.size() > MAX_CHART_FRAMES) out.resize(MAX_CHART_FRAMES);
  return out;
}

// Outcomes without a measured landing give a single explaining row. A landing gives the same rows
// in the same order, with a dash for what is missing.
std::vector<Row> figure_rows(const landing::Report& report) {
  using landing::Outcome;
  if (report.outcome == Outcome::no_contact)
    return {{"Landing", "No contact with the ground (a go-around)"}};
  if (report.outcome == Outcome::too_few_frames)
    return {{"Landing", "Not measured: too few readings"}};
  std::vector<Row> rows;
  const auto optional_text = [](const std::optional<double>& value, auto&& text) {
    return value ? text(*value) : std::string(DASH);
  };
  // A verified rate takes precedence over the one measured here, and the text says which it is.
  if (report.verified_rate_fpm) {
    rows.push_back({"Landing rate", std::to_string(*report.verified_rate_fpm) + " fpm, verified"});
  } else if (const auto local = landing::headline_rate_fpm(report)) {
    rows.push_back({"Landing rate", std::to_string(*local) + " fpm, measured here"});
  } else {
    rows.push_back({"Landing rate", DASH});
  }
  rows.push_back({"Sink before contact", optional_text(report.sink_rate_fpm, [](double v) {
                    return whole(v) + " fpm over the last 0.5 s";
                  })});
  rows.push_back({"Peak G", optional_text(report.peak_g, g_text)});
  std::string bounces = bounces_text(report.bounces.size());
  if (!report.bounces.empty()) {
    // Replaces the plain count by one with details, such as "1 (1.5 ft, 0.8 s after contact)".
    bounces = std::to_string(report.bounces.size()) + " (";
    for (std::size_t i = 0; i < report.bounces.size(); ++i) {
      const landing::Bounce& hop = report.bounces[i];
      if (i > 0) bounces += ", ";
      bounces += one_decimal(hop.height_ft) + " ft, " +
                 seconds_text(hop.left_ground_s - report.contact_s) + " after contact";
    }
    bounces += ")";
  }
  rows.push_back({"Bounces", bounces});
  std::string speeds;
  if (report.ias_kt) speeds += "IAS " + whole(*report.ias_kt) + " kt";
  if (report.gs_kt)
    speeds += (speeds.empty() ? "" : DOT) + std::string("GS ") + whole(*report.gs_kt) + " kt";
  rows.push_back({"Speed at contact", speeds.empty() ? DASH : speeds});
  rows.push_back({"Pitch at contact", optional_text(report.pitch_deg, [](double v) {
                    // The rounded size is tested before the sign is put into words, so -0.04 reads
                    // as zero and not as "0.0° nose down".
                    if (one_decimal(std::abs(v)) == "0.0") return "0.0" + std::string(DEGREE);
                    return one_decimal(std::abs(v)) + DEGREE + (v > 0 ? " nose up" : " nose down");
                  })});
  rows.push_back({"Bank at contact", optional_text(report.bank_deg, [](double v) {
                    if (one_decimal(std::abs(v)) == "0.0") return std::string("level");
                    return one_decimal(std::abs(v)) + DEGREE + (v > 0 ? " right" : " left");
                  })});
  rows.push_back({"Sideslip at contact", optional_text(report.sideslip_deg, [](double v) {
                    if (one_decimal(std::abs(v)) == "0.0") return "0.0" + std::string(DEGREE);
                    return one_decimal(std::abs(v)) + DEGREE +
                           (v > 0 ? " (nose left of track)" : " (nose right of track)");
                  })});
  rows.push_back({"Headwind", optional_text(report.headwind_kt, [](double v) {
                    if (whole(v) == "0") return std::string("0 kt");
                    // The word carries the sign: -5 becomes "5 kt tailwind".
                    return v > 0 ? whole(v) + " kt" : whole(-v) + " kt tailwind";
                  })});
  const std::string cross = crosswind_text(report);
  rows.push_back({"Crosswind", cross.empty() ? DASH : cross});
  return rows;
}

// Describes a chart in words from a few sampled moments, leaving out those with no point near
// them.
std::string chart_text(const Series& series, std::span<const double> bounce_marks_s) {
  if (series.points.empty()) return series.name + ": no values";
  std::string text = series.name + ": ";
  bool first = true;
  const auto add = [&](const std::optional<double>& value, const std::string& when) {
    if (!value) return;
    text += (first ? "" : ", ") + value_text(series, *value) + " " + when;
    first = false;
  };
  add(value_near(series, -15), "15 s before contact");
  // The first moment mentioned names the contact in full and later ones are shortened, so the
  // wording depends on whether -15 s had a value.
  add(value_near(series, -10), first ? "10 s before contact" : "10 s before");
  add(value_near(series, -5), first ? "5 s before contact" : "5 s before");
  add(value_at_contact(series), "at contact");
  add(value_near(series, 5), "5 s after");
  if (first) text += "no values near the contact";
  if (series.unit == "G") {
    const Point* peak = nullptr;
    for (const Point& p : series.points) {
      // Only points from the contact to the end of the peak window count; of equal peaks the
      // earliest is kept.
      if (p.t_s >= 0 && p.t_s <= landing::PEAK_G_WINDOW_S && (!peak || p.value > peak->value))
        peak = &p;
    }
    if (peak)
      text += "; peak " + g_text(peak->value) + " " + seconds_text(peak->t_s) + " after contact";
  }
  for (const double mark : bounce_marks_s)
    text += "; bounce " + seconds_text(mark) + " after contact";
  return text;
}

LandingView landing_view(const landing::Report& report, std::span<const ChartFrame> frames) {
  LandingView view;
  view.title = "Landing report";
  view.figures = figure_rows(report);
  view.vertical_speed = series("Vertical speed", "fpm", 0, frames, &ChartFrame::vs_fpm);
  view.height = series("Height above ground", "ft", 0, frames, &ChartFrame::agl_ft);
  view.g_force = series("G force", "G", 1, frames, &ChartFrame::g_force);
  for (const landing::Bounce& hop : report.bounces)
    view.bounce_marks_s.push_back(hop.left_ground_s - report.contact_s);
  // Runs after the bounce marks are filled, because every chart's text lists them.
  for (const Series* chart : {&view.vertical_speed, &view.height, &view.g_force})
    view.chart_texts.push_back(chart_text(*chart, view.bounce_marks_s));
  return view;
}

std::string card_line(const landing::Report& report) {
  if (report.outcome != landing::Outcome::landed) return {};
  std::string line = summary(std::nullopt, report);
  // The code below splits this text at " from", so a change to the wording in crosswind_text must
  // be matched here.
  const std::string cross = crosswind_text(report);
  if (cross == "calm") {
    line += DOT + std::string("no crosswind");
  } else if (!cross.empty()) {
    // "8 kt from the left" -> "8 kt crosswind from the left"
    line += DOT + cross.substr(0, cross.find(" from")) + " crosswind" +
            cross.substr(cross.find(" from"));
  }
  return line;
}

std::string notification_text(const landing::Report& report) {
  if (report.verified_rate_fpm)
    return "Landing verified\nLanding rate: " + summary(report.verified_rate_fpm, report);
  std::string text = "Landing could not be verified";
  // Without a verified rate, the local one is shown only for a landing, under "Measured:" so that
  // it is not taken for a verified one.
  const auto local = landing::headline_rate_fpm(report);
  if (report.outcome == landing::Outcome::landed && local)
    text += "\nMeasured: " + summary(local, report);
  return text;
}

// Times outside the chart are held at its edges. The scale is width - 1, so the last time lands on
// the last column: halfway through a width of 301 is column 150.
int plot_x(double t_s, layout::Size size) {
  const double share = (t_s - CHART_FROM_S) / (CHART_TO_S - CHART_FROM_S);
  return static_cast<int>(std::lround(std::clamp(share, 0.0, 1.0) * (size.width - 1)));
}

std::vector<Pixel> plot(const Series& series, layout::Size size) {
  std::vector<Pixel> out;
  // A single row or column leaves nothing to scale over, so no pixels are returned.
  if (size.width <= 1 || size.height <= 1) return out;
  const double span = series.high - series.low;
  for (const Point& p : series.points) {
    // Rows count downwards, so the highest value is at row 0: with a range of 0 to 200 and a
    // height of 101, 150 lands on row 25. A flat series has no span to divide by and is drawn in
    // the middle.
    const double share = span > 0 ? (series.high - p.value) / span : 0.5;
    out.push_back({plot_x(p.t_s, size),
                   static_cast<int>(std::lround(std::clamp(share, 0.0, 1.0) * (size.height - 1)))});
  }
  return out;
}

}  // namespace corvane_skyloom::landing_view
