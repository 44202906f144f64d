#include "corvane_skyloom/touchdown_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "landing_frames.h"

namespace corvane_skyloom::landing {
namespace {

using landing_frames::Approach;
using landing_frames::fly;

constexpr double CONTACT_S = 1000.0;  // where landing_frames puts the contact

struct Landing {
  std::string name;
  Approach approach;
  Outcome outcome;
  std::optional<double> sink_fpm;  // expected local sink rate, within 5 fpm
  double peak_g;
  std::size_t bounces;
  double sideslip_deg;
  double crosswind_kt;
  Side side;
};

Approach smooth() {
  Approach a;
  a.final_fpm = -650;
  a.contact_fpm = -120;
  a.flare_s = 3;
  a.hold_s = 2;  // eased early: the last two seconds hold -120
  a.spikes = {{0, 0.1, 1.08}};
  return a;
}

Approach hard() {
  Approach a;
  a.final_fpm = a.contact_fpm = -720;
  // The gear's spike, three frames; a taxiway bump later must not count.
  a.spikes = {{0.0, 0.05, 2.14}, {0.05, 0.1, 1.6}, {1.6, 0.05, 2.6}};
  return a;
}

Approach bounced() {
  Approach a = smooth();
  a.contact_fpm = -380;
  a.spikes = {{0, 0.05, 1.45}};
  // One real hop, then what must not count: a strut flicker of one frame, a long float a few
  // inches up.
  a.hops = {{0.2, 0.8, 4.0}, {2.0, 1.0 / 60, 0.2}, {3.0, 0.6, 0.5}};
  return a;
}

Approach crosswind() {
  Approach a = smooth();
  a.crosswind_kt = -8.4;  // from the left
  a.headwind_kt = 11;
  // Crabbed into the wind: nose left of the track, so the aircraft moves to its right.
  a.lateral_fps = 6.0;
  a.longitudinal_fps = 210.0;
  return a;
}

Approach go_around() {
  Approach a;
  a.touches = false;
  return a;
}

Approach late_flare() {
  // A final at -650 fpm eased to -110 over the last 1.5 s, the contact at the end of it.
  Approach a;
  a.final_fpm = -650;
  a.contact_fpm = -110;
  a.flare_s = 1.5;
  return a;
}

TEST(TouchdownReport, LandingsFromFrames) {
  const double slip = std::atan2(6.0, 210.0) * 180.0 / 3.14159265358979;
  // The late flare's local rate is the height's slope over the last half second: for a sink
  // easing steadily, the rate at the window's middle (-110 - 540 * 0.26 / 1.5 = -204), not the
  // contact's own -110.
  const std::vector<Landing> table = {
      {"smooth", smooth(), Outcome::landed, -120, 1.08, 0, 0, 0, Side::none},
      {"hard with a spike", hard(), Outcome::landed, -720, 2.14, 0, 0, 0, Side::none},
      {"bounced", bounced(), Outcome::landed, -380, 1.45, 1, 0, 0, Side::none},
      {"crosswind with crab", crosswind(), Outcome::landed, -120, 1.08, 0, slip, 8.4, Side::left},
      {"go-around", go_around(), Outcome::no_contact, std::nullopt, 0, 0, 0, 0, Side::none},
      {"late flare", late_flare(), Outcome::landed, -204, 1.0, 0, 0, 0, Side::none},
  };
  for (const Landing& row : table) {
    SCOPED_TRACE(row.name);
    const auto frames = fly(row.approach);
    const Report report = make_report(frames, std::nullopt);
    ASSERT_EQ(report.outcome, row.outcome);
    if (row.outcome != Outcome::landed) {
      EXPECT_FALSE(report.peak_g);
      EXPECT_FALSE(report.sink_rate_fpm);
      EXPECT_TRUE(report.bounces.empty());
      continue;
    }
    EXPECT_DOUBLE_EQ(report.contact_s, CONTACT_S);
    EXPECT_NEAR(report.contact_gap_s, 1.0 / 60, 1e-9);
    ASSERT_TRUE(report.sink_rate_fpm);
    EXPECT_NEAR(*report.sink_rate_fpm, *row.sink_fpm, 5);
    // The simulator's own rate in the last frame in the air: within a frame of the contact's.
    ASSERT_TRUE(report.vs_at_contact_fpm);
    EXPECT_NEAR(*report.vs_at_contact_fpm, row.approach.contact_fpm, 15);
    ASSERT_TRUE(report.peak_g);
    EXPECT_DOUBLE_EQ(*report.peak_g, row.peak_g);
    EXPECT_EQ(report.bounces.size(), row.bounces);
    EXPECT_DOUBLE_EQ(*report.ias_kt, row.approach.ias_kt);
    EXPECT_DOUBLE_EQ(*report.gs_kt, row.approach.gs_kt);
    EXPECT_DOUBLE_EQ(*report.pitch_deg, row.approach.pitch_deg);
    EXPECT_DOUBLE_EQ(*report.bank_deg, row.approach.bank_deg);
    ASSERT_TRUE(report.sideslip_deg);
    EXPECT_NEAR(*report.sideslip_deg, row.sideslip_deg, 1e-6);
    EXPECT_DOUBLE_EQ(*report.headwind_kt, row.approach.headwind_kt);
    EXPECT_DOUBLE_EQ(*report.crosswind_kt, row.crosswind_kt);
    EXPECT_EQ(report.crosswind_from, row.side);
  }
}

TEST(TouchdownReport, BouncedLandingMarksTheHop) {
  const Report report = make_report(fly(bounced()), std::nullopt);
  ASSERT_EQ(report.bounces.size(), 1u);
  const Bounce& hop = report.bounces[0];
  EXPECT_NEAR(hop.left_ground_s, CONTACT_S + 0.2, 1.0 / 60);
  ASSERT_TRUE(hop.touched_again_s);
  EXPECT_NEAR(*hop.touched_again_s, CONTACT_S + 1.0, 1.0 / 60);
  EXPECT_NEAR(hop.height_ft, 4.0, 0.05);
}

TEST(TouchdownReport, BounceThresholds) {
  struct Row {
    double for_s;
    double height_ft;
    bool counts;
  };
  // At 60 frames a second the time off the ground runs from the first frame in the air to the
  // first frame back on the ground.
  const std::vector<Row> table = {
      {0.25, 3.0, false}, {0.28, 3.0, false}, {0.32, 3.0, true},
      {0.35, 3.0, true},  {0.60, 0.8, false}, {0.60, 1.2, true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(std::to_string(row.for_s) + " s, " + std::to_string(row.height_ft) + " ft");
    Approach a = smooth();
    a.hops = {{0.5, row.for_s, row.height_ft}};
    EXPECT_EQ(make_report(fly(a), std::nullopt).bounces.size(), row.counts ? 1u : 0u);
  }
}

TEST(TouchdownReport, HopStillInTheAirAtTheEndCounts) {
  Approach a = smooth();
  a.after_s = 1.0;
  a.hops = {{0.5, 2.0, 6.0}};  // a touch and go: off again and away
  const Report report = make_report(fly(a), std::nullopt);
  ASSERT_EQ(report.bounces.size(), 1u);
  EXPECT_FALSE(report.bounces[0].touched_again_s);
}

TEST(TouchdownReport, CrosswindSideAndSideslipSign) {
  struct Row {
    double across_kt;
    double lateral_fps;
    Side side;
    bool slip_positive;
  };
  const std::vector<Row> table = {
      {-8, 6, Side::left, true},
      {12, -7, Side::right, false},
      {0.4, 0, Side::none, false},  // calm: no side
      {-0.5, 0, Side::left, false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.across_kt);
    Approach a = smooth();
    a.crosswind_kt = row.across_kt;
    a.lateral_fps = row.lateral_fps;
    const Report report = make_report(fly(a), std::nullopt);
    EXPECT_EQ(report.crosswind_from, row.side);
    EXPECT_DOUBLE_EQ(*report.crosswind_kt, std::abs(row.across_kt));
    EXPECT_EQ(*report.sideslip_deg > 0, row.slip_positive);
  }
}

TEST(TouchdownReport, FewOrBadFramesAndGaps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(make_report({}, std::nullopt).outcome, Outcome::too_few_frames);
  const auto frames = fly(smooth());
  EXPECT_EQ(make_report(std::span(frames).first(1), std::nullopt).outcome, Outcome::too_few_frames);

  // Times that are not numbers or go back are skipped, not trusted.
  auto scrambled = frames;
  for (std::size_t i = 0; i < scrambled.size(); i += 7)
    scrambled[i].t_s = nan;
  scrambled[scrambled.size() / 2].t_s = 0;
  EXPECT_EQ(make_report(scrambled, std::nullopt).outcome, Outcome::landed);

  // Still on the ground from the first frame: no contact to report.
  std::vector<Frame> parked(frames.end() - 60, frames.end());
  EXPECT_EQ(make_report(parked, std::nullopt).outcome, Outcome::no_contact);

  // Frames a second apart before the contact (the slow capture): a contact, but no local rate,
  // and the gap is said.
  std::vector<Frame> sparse;
  for (const Frame& f : frames) {
    if (f.t_s >= CONTACT_S || std::fmod(f.t_s + 1e-9, 1.0) < 1e-6) sparse.push_back(f);
  }
  Report report = make_report(sparse, std::nullopt);
  ASSERT_EQ(report.outcome, Outcome::landed);
  EXPECT_NEAR(report.contact_gap_s, 1.0, 1e-6);
  EXPECT_FALSE(report.sink_rate_fpm);

  // A gap inside the last half second also leaves the local rate out.
  std::vector<Frame> holed;
  for (const Frame& f : frames) {
    if (f.t_s < CONTACT_S - 0.4 || f.t_s > CONTACT_S - 0.1) holed.push_back(f);
  }
  EXPECT_FALSE(make_report(holed, std::nullopt).sink_rate_fpm);

  // Values that are not numbers leave their figures out (the spike's frames say nothing of G,
  // the frames after them do); the rest stands.
  auto broken = frames;
  for (Frame& f : broken) {
    f.g_force = f.t_s >= CONTACT_S && f.t_s < CONTACT_S + 0.1 ? nan : f.g_force;
    f.ias_kt = nan;
    f.velocity_body_z_fps = nan;
    f.wind_across_kt = nan;
  }
  report = make_report(broken, std::nullopt);
  ASSERT_EQ(report.outcome, Outcome::landed);
  EXPECT_DOUBLE_EQ(*report.peak_g, 1.0);
  EXPECT_FALSE(report.ias_kt);
  EXPECT_FALSE(report.sideslip_deg);
  EXPECT_FALSE(report.crosswind_kt);
  EXPECT_EQ(report.crosswind_from, Side::none);
  EXPECT_TRUE(report.sink_rate_fpm);
}

TEST(TouchdownReport, HeadlineRate) {
  const auto frames = fly(smooth());
  EXPECT_EQ(headline_rate_fpm(make_report(frames, -142)), -142);
  const Report unverified = make_report(frames, std::nullopt);
  ASSERT_TRUE(unverified.vs_at_contact_fpm);
  EXPECT_EQ(headline_rate_fpm(unverified), std::lround(*unverified.vs_at_contact_fpm))
      << "the last frame in the air, not the slope over half a second";
  Report without_frame_rate = unverified;
  without_frame_rate.vs_at_contact_fpm.reset();
  EXPECT_EQ(headline_rate_fpm(without_frame_rate), -120);
  EXPECT_EQ(headline_rate_fpm(make_report(fly(go_around()), std::nullopt)), std::nullopt);
  EXPECT_EQ(make_report(fly(go_around()), -200).verified_rate_fpm, -200);
}

}  // namespace
}  // namespace corvane_skyloom::landing
