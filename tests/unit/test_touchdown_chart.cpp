// The touchdown chart of the completion card: what is drawn where, from the trace and the DPI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/touchdown_chart.h"

namespace {

using corvane_skyloom::layout::Rect;
using corvane_skyloom::layout::Size;
using corvane_skyloom::touchdown_chart::Chart;
using corvane_skyloom::touchdown_chart::plan;
using corvane_skyloom::touchdown_chart::Point;
using corvane_skyloom::touchdown_chart::rate_label;
using testing::ElementsAre;

TEST(TouchdownChart, AFinalApproachAt96Dpi) {
  const auto chart = plan({-600, -400, -200, -150}, -152.0, 96, Size{50, 14});
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->box, (Size{260, 80}));
  // Inset 4 and the mark's radius 3 keep the plot 7 px from the edges; the label takes its
  // width and a 6 px gap on the right.
  EXPECT_EQ(chart->plot_left, 7);
  EXPECT_EQ(chart->plot_right, 259 - 7 - 56);
  EXPECT_THAT(chart->line,
              ElementsAre(Point{7, 72}, Point{70, 50}, Point{133, 29}, Point{196, 23}));
  EXPECT_EQ(chart->zero_y, 7) << "no value above zero: the zero line is the plot's top";
  EXPECT_EQ(chart->mark, (Point{196, 23}));
  EXPECT_EQ(chart->mark_radius, 3);
  EXPECT_EQ(chart->label, "-152 fpm");
  EXPECT_EQ(chart->label_rect, (Rect{205, 16, 50, 14}));
  EXPECT_EQ(chart->label_rect.x + chart->label_rect.width, 255) << "inside the inset";
}

TEST(TouchdownChart, ShapesScalesAndLabels) {
  std::vector<int> long_trace;
  for (int i = 0; i < 55; ++i)
    long_trace.push_back(-10 * i);
  struct Row {
    const char* what;
    std::vector<int> trace;
    std::optional<double> rate;
    int dpi;
    Size label;
    std::size_t points;
  };
  const Row rows[] = {
      {"at 144 DPI", {-600, -400, -200, -150}, -152.0, 144, {75, 21}, 4},
      {"at 192 DPI", {-600, -400, -200, -150}, -152.0, 192, {100, 28}, 4},
      {"only the newest 40", long_trace, -540.0, 96, {50, 14}, 40},
      {"a single value", {-190}, -190.0, 96, {50, 14}, 1},
      {"all zero", {0, 0, 0}, 0.0, 96, {40, 14}, 3},
      {"a bounce: values on both sides of zero", {-420, 360, 120, -170}, -170.0, 96, {50, 14}, 4},
      {"no landing rate", {-300, -200}, std::nullopt, 96, {50, 14}, 2},
      {"a label wider than the box", {-300, -200}, -250.0, 96, {900, 14}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto chart = plan(row.trace, row.rate, row.dpi, row.label);
    ASSERT_TRUE(chart);
    const int box_w = static_cast<int>(std::lround(260.0 * row.dpi / 96));
    const int box_h = static_cast<int>(std::lround(80.0 * row.dpi / 96));
    EXPECT_EQ(chart->box, (Size{box_w, box_h}));
    ASSERT_EQ(chart->line.size(), row.points);
    EXPECT_EQ(chart->mark, chart->line.back()) << "the last value is marked";
    EXPECT_EQ(chart->mark.x, chart->plot_right) << "the touchdown is at the right end";
    for (std::size_t i = 0; i < chart->line.size(); ++i) {
      const Point p = chart->line[i];
      EXPECT_GE(p.x - chart->mark_radius, 0);
      EXPECT_GE(p.y - chart->mark_radius, 0);
      EXPECT_LT(p.x + chart->mark_radius, box_w);
      EXPECT_LT(p.y + chart->mark_radius, box_h);
      if (i > 0) {
        EXPECT_GT(p.x, chart->line[i - 1].x) << "oldest left, one step per value";
      }
    }
    const std::vector<int> shown(row.trace.end() - static_cast<std::ptrdiff_t>(row.points),
                                 row.trace.end());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      // Higher values higher up; zero exactly on the zero line.
      if (shown[i] == 0) {
        EXPECT_EQ(chart->line[i].y, chart->zero_y);
      }
      if (shown[i] < 0) {
        EXPECT_GT(chart->line[i].y, chart->zero_y);
      }
      if (shown[i] > 0) {
        EXPECT_LT(chart->line[i].y, chart->zero_y);
      }
    }
    if (row.rate) {
      EXPECT_EQ(chart->label, rate_label(row.rate));
      EXPECT_EQ(chart->label_rect.x, chart->mark.x + chart->mark_radius +
                                         static_cast<int>(std::lround(6.0 * row.dpi / 96)));
      EXPECT_LE(chart->label_rect.x + chart->label_rect.width, box_w) << "the label stays inside";
      EXPECT_GE(chart->label_rect.y, 0);
      EXPECT_LE(chart->label_rect.y + chart->label_rect.height, box_h);
      EXPECT_GE(chart->plot_right - chart->plot_left, box_w / 2 - 2 * 7 * row.dpi / 96 - 1)
          << "the label never takes more than half the width";
    } else {
      EXPECT_EQ(chart->label, "");
      EXPECT_EQ(chart->label_rect, Rect{});
      EXPECT_EQ(chart->plot_right, box_w - 1 - chart->plot_left) << "the plot takes the width";
    }
  }
}

TEST(TouchdownChart, NothingToDrawWithoutATrace) {
  EXPECT_FALSE(plan({}, -150.0, 96, Size{50, 14}));
}

TEST(TouchdownChart, ALongTraceIsDrawnAsItsNewestForty) {
  std::vector<int> trace;
  for (int i = 0; i < 55; ++i)
    trace.push_back(i % 2 == 0 ? -10 * i : -700);
  const std::vector<int> newest(trace.end() - 40, trace.end());
  EXPECT_EQ(plan(trace, -540.0, 120, Size{60, 18}), plan(newest, -540.0, 120, Size{60, 18}));
  EXPECT_NE(plan(trace, -540.0, 120, Size{60, 18}),
            plan(std::vector<int>(trace.begin(), trace.begin() + 40), -540.0, 120, Size{60, 18}));
}

TEST(TouchdownChart, RateLabelIsTheCardsWholeNumber) {
  struct Row {
    std::optional<double> rate;
    const char* expected;
  };
  const Row rows[] = {{-612.7, "-612 fpm"}, {-0.4, "0 fpm"},    {-150.0, "-150 fpm"},
                      {12.9, "12 fpm"},     {std::nan(""), ""}, {std::nullopt, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(rate_label(row.rate), row.expected);
  }
}

}  // namespace

TEST(TouchdownChart, SpokenTextNamesTheTouchdownAndTheSteepestValue) {
  struct Case {
    std::vector<int> trace;
    std::optional<double> rate;
    std::string expected;
  };
  std::vector<int> long_trace(60, -100);
  long_trace[0] = -2000;  // older than the forty drawn: not spoken
  long_trace[30] = -640;
  const Case cases[] = {
      {{-700, -450, -300, -190}, -190.6, "Touchdown -190 fpm; descent from -700 fpm"},
      {{-300, -820, -150}, std::nullopt, "Touchdown -150 fpm; descent from -820 fpm"},
      {{-120}, 0.0, "Touchdown 0 fpm; descent from -120 fpm"},
      {long_trace, -100.0, "Touchdown -100 fpm; descent from -640 fpm"},
      {{}, -150.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(corvane_skyloom::touchdown_chart::spoken_text(c.trace, c.rate), c.expected);
  }
}

TEST(TouchdownChart, ScaleTextsNameZeroTheLowestValueAndTheTimeSpan) {
  using corvane_skyloom::touchdown_chart::scale_texts;
  using corvane_skyloom::touchdown_chart::ScaleTexts;
  EXPECT_EQ(scale_texts({-700, -450, -190}), (ScaleTexts{"0", "-700", "last 1 s"}));
  EXPECT_EQ(scale_texts(std::vector<int>(40, -300)), (ScaleTexts{"0", "-300", "last 3 s"}));
  EXPECT_EQ(scale_texts(std::vector<int>(26, -300)), (ScaleTexts{"0", "-300", "last 2 s"}));
  EXPECT_EQ(scale_texts({120, 40}), (ScaleTexts{"0", "", "last 1 s"})) << "nothing below zero";
  EXPECT_EQ(scale_texts({}), ScaleTexts{});
  // Timed by the simulator's frames: the span as it was, not the reads' pace.
  EXPECT_EQ(scale_texts(std::vector<int>(40, -300), 0.65), (ScaleTexts{"0", "-300", "last 0.7 s"}));
  EXPECT_EQ(scale_texts(std::vector<int>(40, -300), 0.01), (ScaleTexts{"0", "-300", "last 0.1 s"}));
  EXPECT_EQ(scale_texts(std::vector<int>(40, -300), std::numeric_limits<double>::quiet_NaN()),
            (ScaleTexts{"0", "-300", "last 3 s"}));
}

TEST(TouchdownChart, ScaleLabelsStayLegibleFrom100To200Percent) {
  using corvane_skyloom::touchdown_chart::ScaleSizes;
  const auto inside = [](const Rect& r, const Size& box) {
    return r.x >= 0 && r.y >= 0 && r.x + r.width <= box.width && r.y + r.height <= box.height;
  };
  const auto overlap = [](const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
  };
  for (const int dpi : {96, 120, 144, 192}) {
    SCOPED_TRACE(dpi);
    // The caption font's sizes at this scale: "0", "-700", "last 3 s" and "-190 fpm".
    const auto px = [dpi](int value) { return value * dpi / 96; };
    const ScaleSizes sizes{{px(7), px(15)}, {px(27), px(15)}, {px(42), px(15)}};
    const Size rate{px(50), px(15)};
    std::vector<int> trace(40, -300);
    trace[10] = -700;
    trace.back() = -190;
    const auto chart = plan(trace, -190.0, dpi, rate, sizes);
    ASSERT_TRUE(chart);
    for (const Rect& r : {chart->zero_rect, chart->lowest_rect, chart->span_rect}) {
      EXPECT_GT(r.width, 0);
      EXPECT_TRUE(inside(r, chart->box));
    }
    // Left of the plot, each at its own height; under the plot the span.
    EXPECT_LE(chart->zero_rect.x + chart->zero_rect.width, chart->plot_left);
    EXPECT_LE(chart->lowest_rect.x + chart->lowest_rect.width, chart->plot_left);
    EXPECT_NEAR(chart->zero_rect.y + chart->zero_rect.height / 2, chart->zero_y, 1);
    EXPECT_NEAR(chart->lowest_rect.y + chart->lowest_rect.height / 2, chart->line[10].y, 1);
    for (const auto& p : chart->line)
      EXPECT_LT(p.y + chart->mark_radius, chart->span_rect.y);
    EXPECT_FALSE(overlap(chart->zero_rect, chart->lowest_rect));
    EXPECT_FALSE(overlap(chart->span_rect, chart->label_rect));
    EXPECT_FALSE(overlap(chart->lowest_rect, chart->span_rect));
  }
  // A climb that ends just below zero: the lowest value's label would cover the zero's, so only
  // "0" is drawn.
  const auto flat = plan({400, 300, -5}, -5.0, 96, {50, 15}, {{7, 15}, {20, 15}, {42, 15}});
  ASSERT_TRUE(flat);
  EXPECT_GT(flat->zero_rect.width, 0);
  EXPECT_EQ(flat->lowest_rect, Rect{});
}
