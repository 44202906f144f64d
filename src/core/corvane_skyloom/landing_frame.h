// One simulator frame around a touchdown: what the landing report is measured from. The source
// asks the simulator for FRAME_VARIABLES on every frame and turns each answer into a `Frame`.
//
//   source.start_frames();                        // from 250 ft above the ground
//   for (const landing::Frame& frame : source.take_frames()) ...
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace corvane_skyloom::landing {

struct Frame {
  double t_s = 0.0;  // seconds on the simulator's clock, from the first frame of the connection
  double vs_fpm = 0.0;
  double agl_ft = 0.0;
  double g_force = 0.0;
  double ias_kt = 0.0;
  double gs_kt = 0.0;
  double pitch_deg = 0.0;  // + nose up
  double bank_deg = 0.0;   // + right wing down
  double heading_deg = 0.0;
  double velocity_body_x_fps = 0.0;  // lateral, + = right
  double velocity_body_z_fps = 0.0;  // longitudinal, + = forward
  double wind_along_kt = 0.0;        // + = headwind
  double wind_across_kt = 0.0;       // + = from the right
  bool on_ground = false;

  bool operator==(const Frame&) const = default;
};

// What every frame holds, by the program's variable names, in this order.
inline constexpr std::array<std::string_view, 14> FRAME_VARIABLES = {
    "ABSOLUTE_TIME",
    "VELOCITY_WORLD_Y",
    "PLANE_ALT_ABOVE_GROUND",
    "G_FORCE",
    "AIRSPEED_INDICATED",
    "GROUND_VELOCITY",
    "PLANE_PITCH_DEGREES",
    "PLANE_BANK_DEGREES",
    "PLANE_HEADING_DEGREES_TRUE",
    "VELOCITY_BODY_X",
    "VELOCITY_BODY_Z",
    "AIRCRAFT_WIND_X",
    "AIRCRAFT_WIND_Z",
    "SIM_ON_GROUND",
};

// The frame the simulator's numbers describe (one per FRAME_VARIABLES, in the simulator's units:
// seconds, feet per second, feet, G, knots, radians, knots), its time counted from
// `clock_origin_s`. Nothing for a frame that holds a value that is not finite or the wrong number
// of values: the simulator sends such frames while it loads, and a report must not be measured
// from them. Values beyond what an aircraft can do are held at the bounds.
std::optional<Frame> frame_from_simulator(std::span<const double> values, double clock_origin_s);

}  // namespace corvane_skyloom::landing
