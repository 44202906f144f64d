#include "corvane_skyloom/landing_frame.h"

#include <algorithm>
#include <cmath>

#include "corvane_skyloom/sim.h"

namespace corvane_skyloom::landing {

namespace {

// The simulator's signs: pitch is positive nose down and bank positive left wing down; the wind
// is the air's velocity in the aircraft's axes, where it blows to, so a headwind is negative
// along and a wind from the right negative across.
constexpr double MAX_G = 20.0;
constexpr double MAX_BODY_SPEED_fps = 1500.0;
constexpr double MAX_WIND_kt = 400.0;

double degrees(double radians) {
  return radians * sim::DEGREES_PER_RADIAN;
}

double signed_degrees(double radians) {
  return std::remainder(degrees(radians), 360.0);  // -180 .. 180
}

}  // namespace

std::optional<Frame> frame_from_simulator(std::span<const double> values, double clock_origin_s) {
  if (values.size() != FRAME_VARIABLES.size()) return std::nullopt;
  if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
    return std::nullopt;
  }
  Frame frame;
  frame.t_s = values[0] - clock_origin_s;
  frame.vs_fpm = std::clamp(values[1] * 60.0, -double(sim::MAX_VS_fpm), double(sim::MAX_VS_fpm));
  frame.agl_ft = std::clamp(values[2], -1000.0, double(sim::MAX_ALTITUDE_ft));
  frame.g_force = std::clamp(values[3], -MAX_G, MAX_G);
  frame.ias_kt = std::clamp(values[4], 0.0, double(sim::MAX_IAS_kt));
  frame.gs_kt = std::clamp(values[5], 0.0, double(sim::MAX_GS_kt));
  frame.pitch_deg = -signed_degrees(values[6]);
  frame.bank_deg = -signed_degrees(values[7]);
  frame.heading_deg = std::fmod(std::fmod(degrees(values[8]), 360.0) + 360.0, 360.0);
  frame.velocity_body_x_fps = std::clamp(values[9], -MAX_BODY_SPEED_fps, MAX_BODY_SPEED_fps);
  frame.velocity_body_z_fps = std::clamp(values[10], -MAX_BODY_SPEED_fps, MAX_BODY_SPEED_fps);
  frame.wind_across_kt = -std::clamp(values[11], -MAX_WIND_kt, MAX_WIND_kt);
  frame.wind_along_kt = -std::clamp(values[12], -MAX_WIND_kt, MAX_WIND_kt);
  frame.on_ground = values[13] != 0.0;
  return frame;
}

}  // namespace corvane_skyloom::landing
