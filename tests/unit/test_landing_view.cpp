#include "corvane_skyloom/landing_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "landing_frames.h"

namespace corvane_skyloom::landing_view {
namespace {

using landing::Outcome;
using landing::Report;
using landing::Side;
using landing_frames::Approach;
using landing_frames::fly;

Report landed() {
  Report r;
  r.outcome = Outcome::landed;
  r.contact_s = 1000;
  r.sink_rate_fpm = -148.4;
  r.peak_g = 1.3249;
  r.ias_kt = 127.6;
  r.gs_kt = 121.2;
  r.pitch_deg = 4.54;
  r.bank_deg = -1.23;
  r.sideslip_deg = 1.64;
  r.headwind_kt = 11.2;
  r.crosswind_kt = 8.4;
  r.crosswind_from = Side::left;
  return r;
}

TEST(LandingView, CardLineAndNotification) {
  struct Row {
    std::string name;
    Report report;
    std::string card;
    std::string note;
  };
  Report bounced = landed();
  bounced.bounces = {{1000.2, 1001.0, 4.0}};
  bounced.verified_rate_fpm = -142;
  Report two = landed();
  two.bounces = {{1000.2, 1001.0, 4.0}, {1001.5, 1001.9, 1.5}};
  two.crosswind_kt = 12.6;
  two.crosswind_from = Side::right;
  Report calm = landed();
  calm.crosswind_kt = 0.3;
  calm.crosswind_from = Side::none;
  calm.verified_rate_fpm = -90;
  Report unmeasured = landed();
  unmeasured.peak_g.reset();
  unmeasured.crosswind_kt.reset();
  unmeasured.sink_rate_fpm.reset();
  Report go_around;
  go_around.outcome = Outcome::no_contact;
  const std::vector<Row> table = {
      {"one bounce, verified", bounced,
       "1.32 G \xC2\xB7 1 bounce \xC2\xB7 8 kt crosswind from the left",
       "Landing verified\nLanding rate: -142 fpm \xC2\xB7 1.32 G \xC2\xB7 1 bounce"},
      {"measured here only", two,
       "1.32 G \xC2\xB7 2 bounces \xC2\xB7 13 kt crosswind from the right",
       "Landing could not be verified\nMeasured: -148 fpm \xC2\xB7 1.32 G \xC2\xB7 2 bounces"},
      {"calm", calm, "1.32 G \xC2\xB7 no bounces \xC2\xB7 no crosswind",
       "Landing verified\nLanding rate: -90 fpm \xC2\xB7 1.32 G \xC2\xB7 no bounces"},
      {"figures missing", unmeasured, "no bounces", "Landing could not be verified"},
      {"go-around", go_around, "", "Landing could not be verified"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(card_line(row.report), row.card);
    EXPECT_EQ(notification_text(row.report), row.note);
  }
}

TEST(LandingView, FigureRows) {
  Report r = landed();
  r.verified_rate_fpm = -142;
  r.bounces = {{1000.2, 1001.0, 4.04}};
  const std::vector<Row> expected = {
      {"Landing rate", "-142 fpm, verified"},
      {"Sink before contact", "-148 fpm over the last 0.5 s"},
      {"Peak G", "1.32 G"},
      {"Bounces", "1 (4.0 ft, 0.2 s after contact)"},
      {"Speed at contact", "IAS 128 kt \xC2\xB7 GS 121 kt"},
      {"Pitch at contact", "4.5\xC2\xB0 nose up"},
      {"Bank at contact", "1.2\xC2\xB0 left"},
      {"Sideslip at contact", "1.6\xC2\xB0 (nose left of track)"},
      {"Headwind", "11 kt"},
      {"Crosswind", "8 kt from the left"},
  };
  EXPECT_EQ(figure_rows(r), expected);

  // Measured here, and what was not measured.
  Report bare;
  bare.outcome = Outcome::landed;
  bare.sink_rate_fpm = -151.6;
  bare.headwind_kt = -3.2;
  bare.bank_deg = 0.02;
  const auto rows = figure_rows(bare);
  EXPECT_EQ(rows[0], (Row{"Landing rate", "-152 fpm, measured here"}));
  EXPECT_EQ(rows[2], (Row{"Peak G", "\xE2\x80\x94"}));
  EXPECT_EQ(rows[3], (Row{"Bounces", "no bounces"}));
  EXPECT_EQ(rows[4], (Row{"Speed at contact", "\xE2\x80\x94"}));
  EXPECT_EQ(rows[6], (Row{"Bank at contact", "level"}));
  EXPECT_EQ(rows[8], (Row{"Headwind", "3 kt tailwind"}));
  EXPECT_EQ(rows[9], (Row{"Crosswind", "\xE2\x80\x94"}));

  Report go_around;
  go_around.outcome = Outcome::no_contact;
  EXPECT_EQ(figure_rows(go_around),
            (std::vector<Row>{{"Landing", "No contact with the ground (a go-around)"}}));
}

TEST(LandingView, ChartFramesKeepTheSpikeAndTheContact) {
  Approach a;
  a.final_fpm = -650;
  a.contact_fpm = -110;
  a.flare_s = 1.5;
  a.before_s = 30;  // more than the chart shows
  a.after_s = 8;
  a.spikes = {{1.0 / 60, 1.0 / 60, 2.31}};  // one frame only
  a.hops = {{0.5, 0.6, 3.0}};
  const auto frames = fly(a);
  const Report report = landing::make_report(frames, std::nullopt);
  const auto kept = chart_frames(frames, report);
  ASSERT_LE(kept.size(), MAX_CHART_FRAMES);
  EXPECT_GE(kept.size(), MAX_CHART_FRAMES - 4);
  EXPECT_GE(kept.front().t_s, CHART_FROM_S);
  EXPECT_LE(kept.back().t_s, CHART_TO_S);
  for (std::size_t i = 1; i < kept.size(); ++i)
    ASSERT_LT(kept[i - 1].t_s, kept[i].t_s);
  // The one-frame spike, the last frame in the air and the contact all survive.
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(),
                          [](const ChartFrame& f) { return f.g_force == 2.31f; }));
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(),
                          [](const ChartFrame& f) { return f.t_s == 0 && f.on_ground; }));
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const ChartFrame& f) {
    return f.t_s < 0 && f.t_s > -1.0f / 50 && !f.on_ground;
  }));

  const LandingView view = landing_view(report, kept);
  ASSERT_EQ(view.bounce_marks_s.size(), 1u);
  EXPECT_NEAR(view.bounce_marks_s[0], 0.5, 1.0 / 60);
  EXPECT_DOUBLE_EQ(view.vertical_speed.reference, 0);
  EXPECT_DOUBLE_EQ(view.vertical_speed.high, 0);
  EXPECT_NEAR(view.vertical_speed.low, -650, 1);
  EXPECT_DOUBLE_EQ(view.g_force.reference, 1);
  EXPECT_NEAR(view.g_force.high, 2.31, 1e-6);
  ASSERT_EQ(view.chart_texts.size(), 3u);
  EXPECT_EQ(view.chart_texts[0],
            "Vertical speed: -650 fpm 15 s before contact, -650 fpm 10 s before, -650 fpm 5 s "
            "before, -116 fpm at contact, 0 fpm 5 s after; bounce 0.5 s after contact");
  EXPECT_EQ(view.chart_texts[2],
            "G force: 1.00 G 15 s before contact, 1.00 G 10 s before, 1.00 G 5 s before, 1.00 G "
            "at contact, 1.00 G 5 s after; peak 2.31 G 0.0 s after contact; bounce 0.5 s after "
            "contact");
  EXPECT_EQ(view.chart_texts[1].rfind("Height above ground: ", 0), 0u);

  // No contact: nothing to chart.
  Approach away;
  away.touches = false;
  const auto missed = fly(away);
  const Report none = landing::make_report(missed, std::nullopt);
  EXPECT_TRUE(chart_frames(missed, none).empty());
  EXPECT_EQ(landing_view(none, {}).chart_texts[0], "Vertical speed: no values");
}

TEST(LandingView, PlotMapsTimeAndValue) {
  Series s{"Vertical speed", "fpm", {{-15, -600}, {0, -100}, {5, 0}}, -600, 0, 0};
  const layout::Size size{201, 101};
  EXPECT_EQ(plot(s, size), (std::vector<Pixel>{{0, 100}, {150, 17}, {200, 0}}));
  EXPECT_TRUE(plot(s, {0, 0}).empty());
  EXPECT_EQ(plot_x(-99, size), 0);  // outside the span: held at the edge
  Series flat{"G force", "G", {{0, 1}}, 1, 1, 1};
  EXPECT_EQ(plot(flat, size), (std::vector<Pixel>{{150, 50}}));
}

}  // namespace
}  // namespace corvane_skyloom::landing_view
