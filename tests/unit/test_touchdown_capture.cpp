// The descent trace and the touchdown's frames: when frames are asked for, where the trace ends,
// when the frames have told enough, and what one frame of the simulator's numbers means.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane_skyloom/landing_frame.h"
#include "corvane_skyloom/touchdown_capture.h"

namespace {

using corvane_skyloom::TouchdownCapture;
using corvane_skyloom::landing::Frame;
using corvane_skyloom::landing::frame_from_simulator;
using corvane_skyloom::sim::Sample;
using ::testing::ElementsAre;

constexpr double FRAME_S = 1.0 / 60.0;

Sample sample(std::optional<bool> on_ground, std::optional<int> height_ft) {
  Sample s;
  s.on_ground = on_ground;
  s.height_above_ground_ft = height_ft;
  return s;
}

Frame frame(double t, double vs_fpm, double agl_ft, bool on_ground) {
  Frame f;
  f.t_s = t;
  f.vs_fpm = vs_fpm;
  f.agl_ft = agl_ft;
  f.on_ground = on_ground;
  return f;
}

// A flare eased from `from` to `to` fpm over `seconds`, one frame every 1/60 s, then the contact
// and `after_s` seconds on the ground.
std::vector<Frame> flare(double from, double to, double seconds, double after_s) {
  std::vector<Frame> frames;
  const int airborne = static_cast<int>(std::lround(seconds / FRAME_S));
  for (int i = 0; i < airborne; ++i) {
    frames.push_back(frame(i * FRAME_S, from + (to - from) * i / airborne, 10.0, false));
  }
  const int ground = static_cast<int>(std::lround(after_s / FRAME_S));
  for (int i = 0; i <= ground; ++i) {
    frames.push_back(frame((airborne + i) * FRAME_S, i == 0 ? to : 0.0, 5.0, true));
  }
  return frames;
}

TEST(TouchdownCapture, FramesAreAskedForOnlyAirborneBelowTheirHeightAndOnce) {
  struct Row {
    const char* name;
    std::optional<bool> on_ground;
    std::optional<int> height_ft;
    bool wanted;
  } rows[] = {
      {"airborne at 249 ft", false, 249, true},
      {"airborne at 250 ft", false, 250, false},
      {"airborne, no height", false, std::nullopt, false},
      {"on the ground at 5 ft", true, 5, false},
      {"ground flag absent", std::nullopt, 10, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TouchdownCapture capture;
    EXPECT_EQ(capture.wants_frames(sample(row.on_ground, row.height_ft)), row.wanted);
  }
  TouchdownCapture capture;
  capture.frames_started();
  EXPECT_FALSE(capture.wants_frames(sample(false, 20))) << "asked for twice";
}

TEST(TouchdownCapture, TheTraceEndsWithTheLastAirborneFrameBeforeTheFirstContact) {
  TouchdownCapture capture;
  capture.add_reading(-700);  // the high-rate reads above the frames
  capture.add_reading(-660);
  EXPECT_FALSE(capture.trace_span_s()) << "reads carry no time";
  capture.frames_started();
  const auto frames = flare(-650.0, -110.0, 1.5, 0.5);
  // Delivered in pieces, as ticks take them.
  capture.add_frames(std::span(frames).first(10));
  EXPECT_FALSE(capture.trace_span_s()) << "reads and frames mixed";
  capture.add_frames(std::span(frames).subspan(10, 30));
  EXPECT_FALSE(capture.trace_closed());
  capture.add_frames(std::span(frames).subspan(40));
  EXPECT_TRUE(capture.trace_closed());
  ASSERT_EQ(capture.trace().size(), TouchdownCapture::TRACE_LENGTH);
  // Forty frames at 60 a second: the trace spans 39/60 s up to the contact.
  ASSERT_TRUE(capture.trace_span_s());
  EXPECT_NEAR(*capture.trace_span_s(), 39.0 / 60.0, 1e-6);
  // The last airborne frame is one frame before the contact: -650 + 540 × 89/90.
  EXPECT_EQ(capture.trace().back(), -116);
  EXPECT_EQ(capture.trace()[38], -122);
  // A closed trace takes nothing more: a read after the contact would put a later value last.
  capture.add_reading(-50);
  EXPECT_EQ(capture.trace().back(), -116);
  capture.clear_trace();
  EXPECT_FALSE(capture.trace_closed());
  EXPECT_TRUE(capture.trace().empty());
}

TEST(TouchdownCapture, ABounceDoesNotMoveTheTraceOffTheFirstContact) {
  TouchdownCapture capture;
  capture.frames_started();
  std::vector<Frame> frames = {
      frame(0.00, -420.0, 8.0, false), frame(0.02, -425.0, 6.0, false),
      frame(0.03, -425.0, 5.0, true),                                    // first contact
      frame(0.50, 300.0, 9.0, false),  frame(1.50, -160.0, 6.0, false),  // the bounce
      frame(1.52, -170.0, 5.0, true),                                    // second contact
  };
  capture.add_frames(frames);
  EXPECT_THAT(capture.trace(), ElementsAre(-420, -425));
}

TEST(TouchdownCapture, FramesEndThreeSecondsAfterTheLastContactOrOnAGoAround) {
  struct Row {
    const char* name;
    std::vector<Frame> frames;
    bool done;
    bool landing;  // finish_frames hands out the frames
  } rows[] = {
      {"2.9 s after the contact", flare(-300, -150, 0.5, 2.9), false, true},
      {"3.0 s after the contact", flare(-300, -150, 0.5, 3.0), true, true},
      {"a bounce starts the time again",
       {frame(0, -300, 8, false), frame(0.1, -300, 5, true), frame(1.0, 200, 8, false),
        frame(2.0, -100, 5, true), frame(4.5, 0, 5, true)},
       false,
       true},
      {"a go-around climbs above 400 ft",
       {frame(0, -500, 40, false), frame(5, 900, 200, false), frame(9, 1200, 401, false)},
       true,
       false},
      {"still descending, no contact", {frame(0, -500, 40, false)}, false, false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    TouchdownCapture capture;
    capture.frames_started();
    capture.add_frames(row.frames);
    EXPECT_EQ(capture.frames_done(), row.done);
    const auto landing = capture.finish_frames();
    EXPECT_EQ(landing.has_value(), row.landing);
    if (landing) {
      EXPECT_EQ(*landing, row.frames);
    }
    EXPECT_FALSE(capture.streaming());
  }
}

TEST(TouchdownCapture, ALongHoverKeepsTheNewestMinuteOfFramesUpToTheContact) {
  // Two minutes at 20 ft (a helicopter, a slow-flight exercise), then the touchdown: the report
  // gets the last MAX_LANDING_FRAMES frames, the contact among them, in order.
  std::vector<Frame> frames;
  for (int i = 0; i < 7200; ++i)
    frames.push_back(frame(i * FRAME_S, -10, 20, false));
  for (const Frame& f : flare(-200, -120, 0.5, 3.0)) {
    frames.push_back(frame(7200 * FRAME_S + f.t_s, f.vs_fpm, f.agl_ft, f.on_ground));
  }
  TouchdownCapture capture;
  capture.frames_started();
  for (std::size_t at = 0; at < frames.size(); at += 30) {  // a tick's worth at a time
    capture.add_frames(
        std::span(frames).subspan(at, std::min<std::size_t>(30, frames.size() - at)));
  }
  const auto landing = capture.finish_frames();
  ASSERT_TRUE(landing.has_value());
  const std::vector<Frame> newest(frames.end() - TouchdownCapture::MAX_LANDING_FRAMES,
                                  frames.end());
  EXPECT_EQ(*landing, newest);
}

TEST(TouchdownCapture, AStreamThatStartsWithTheContactCountsIt) {
  // Asked for at 1 ft: the very first frame may already be on the ground.
  TouchdownCapture capture;
  capture.add_reading(-180);
  capture.frames_started();
  capture.add_frames(flare(-180, -180, 0.0, 3.0));
  EXPECT_TRUE(capture.trace_closed());
  EXPECT_TRUE(capture.frames_done());
  EXPECT_TRUE(capture.finish_frames().has_value());
}

TEST(TouchdownCapture, FramesArrivingWhenNoneWereAskedForAreIgnored) {
  TouchdownCapture capture;
  capture.add_frames(flare(-300, -150, 0.5, 0.1));
  EXPECT_TRUE(capture.trace().empty());
  EXPECT_FALSE(capture.finish_frames().has_value());
}

TEST(LandingFrame, TheSimulatorsNumbersBecomeAFrameWithThePilotsSigns) {
  // ABSOLUTE TIME, VELOCITY WORLD Y (ft/s), AGL, G, IAS, GS, pitch (rad, + nose down), bank (rad,
  // + left wing down), heading (rad), body x, body z (ft/s), wind x, wind z (kt), on ground.
  const double values[] = {1000.25, -2.0, 12.5,  1.31,  131.0, 125.0, -0.1,
                           0.05,    4.6,  -20.0, 210.0, 9.0,   -12.0, 0.0};
  const auto f = frame_from_simulator(values, 1000.0);
  ASSERT_TRUE(f.has_value());
  EXPECT_DOUBLE_EQ(f->t_s, 0.25);
  EXPECT_DOUBLE_EQ(f->vs_fpm, -120.0);
  EXPECT_DOUBLE_EQ(f->agl_ft, 12.5);
  EXPECT_DOUBLE_EQ(f->g_force, 1.31);
  EXPECT_NEAR(f->pitch_deg, 5.73, 0.01) << "nose up";
  EXPECT_NEAR(f->bank_deg, -2.86, 0.01) << "left wing down";
  EXPECT_NEAR(f->heading_deg, 263.56, 0.01);
  EXPECT_DOUBLE_EQ(f->velocity_body_x_fps, -20.0);
  EXPECT_DOUBLE_EQ(f->wind_across_kt, -9.0) << "blowing to the right: from the left";
  EXPECT_DOUBLE_EQ(f->wind_along_kt, 12.0) << "blowing to the tail: a headwind";
  EXPECT_FALSE(f->on_ground);
}

TEST(LandingFrame, AFrameWithoutEveryValueOrWithAValueThatIsNoNumberIsNoFrame) {
  std::vector<double> good = {1.0, -2.0, 12.5, 1.0,   131.0, 125.0, 0.0,
                              0.0, 4.6,  0.0,  210.0, 0.0,   0.0,   1.0};
  EXPECT_TRUE(frame_from_simulator(good, 0.0).has_value());
  EXPECT_FALSE(frame_from_simulator(std::span(good).first(13), 0.0).has_value());
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (const double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
      auto values = good;
      values[i] = bad;
      EXPECT_FALSE(frame_from_simulator(values, 0.0).has_value()) << "value " << i;
    }
  }
  auto wild = good;
  wild[1] = 1.0e9;  // feet per second
  wild[3] = -400.0;
  EXPECT_DOUBLE_EQ(frame_from_simulator(wild, 0.0)->vs_fpm, 12000.0);
  EXPECT_DOUBLE_EQ(frame_from_simulator(wild, 0.0)->g_force, -20.0);
}

}  // namespace
