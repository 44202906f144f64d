// Synthetic frame sequences of landings for the touchdown report, landing view and logbook tests:
// a final at a steady rate, eased to the contact rate over the flare, the contact at t = 0, then
// the roll-out on the ground with any hops and G spikes asked for.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "corvane_skyloom/touchdown_report.h"

namespace landing_frames {

using corvane_skyloom::landing::Frame;

struct Hop {
  double from_s = 0;  // after the contact
  double for_s = 0;
  double height_ft = 0;
};

struct Spike {
  double at_s = 0;  // after the contact
  double for_s = 0.05;
  double g = 1.0;
};

struct Approach {
  double fps = 60;
  double before_s = 20;  // frames from this long before the contact
  double after_s = 5;    // to this long after it
  double final_fpm = -650;
  double contact_fpm = -650;
  double flare_s = 0;      // the sink eases linearly from final_fpm to contact_fpm over this long
  double hold_s = 0;       // ...then holds contact_fpm for this long until the contact
  double ground_ft = 3.5;  // the height above the ground the simulator reports on the ground
  std::vector<Hop> hops;
  std::vector<Spike> spikes;
  double ias_kt = 128, gs_kt = 121, pitch_deg = 4.5, bank_deg = -1.2, heading_deg = 270;
  double lateral_fps = 0, longitudinal_fps = 204;
  double headwind_kt = 7, crosswind_kt = 0;  // crosswind + = from the right
  bool touches = true;                       // false: a go-around that turns 20 ft above the ground
};

inline double vs_at(const Approach& a, double t) {
  if (t >= 0) return 0;
  if (t >= -a.hold_s) return a.contact_fpm;
  const double into_flare = -a.hold_s - t;  // seconds before the end of the flare
  if (into_flare >= a.flare_s) return a.final_fpm;
  return a.contact_fpm + (a.final_fpm - a.contact_fpm) * (into_flare / a.flare_s);
}

// Height of the wheels above the ground at t < 0: the sink integrated back from the contact
// (midpoints of 1 ms steps; exact for a sink that changes linearly).
inline double wheels_at(const Approach& a, double t) {
  const int steps = static_cast<int>(std::ceil(-t * 1000));
  const double step = -t / steps;
  double h = 0;
  for (int i = 0; i < steps; ++i)
    h -= vs_at(a, t + (i + 0.5) * step) / 60.0 * step;
  return h;
}

inline std::vector<Frame> fly(const Approach& a) {
  std::vector<Frame> frames;
  const int first = static_cast<int>(std::lround(-a.before_s * a.fps));
  const int last = static_cast<int>(std::lround(a.after_s * a.fps));
  for (int n = first; n <= last; ++n) {
    const double t = n / a.fps;
    Frame f{};
    f.t_s = 1000.0 + t;
    f.ias_kt = a.ias_kt;
    f.gs_kt = a.gs_kt;
    f.pitch_deg = a.pitch_deg;
    f.bank_deg = a.bank_deg;
    f.heading_deg = a.heading_deg;
    f.velocity_body_x_fps = a.lateral_fps;
    f.velocity_body_z_fps = a.longitudinal_fps;
    f.wind_along_kt = a.headwind_kt;
    f.wind_across_kt = a.crosswind_kt;
    f.g_force = 1.0;
    if (!a.touches) {
      // Down at the final rate to 20 ft at t = 0, then climbing away at 800 fpm.
      const double h = t < 0 ? 20.0 - a.final_fpm / 60.0 * t : 20.0 + 800.0 / 60.0 * t;
      f.vs_fpm = t < 0 ? a.final_fpm : 800;
      f.agl_ft = a.ground_ft + h;
      f.on_ground = false;
    } else if (t < 0) {
      f.vs_fpm = vs_at(a, t);
      f.agl_ft = a.ground_ft + wheels_at(a, t);
      f.on_ground = false;
    } else {
      f.vs_fpm = 0;
      f.agl_ft = a.ground_ft;
      f.on_ground = true;
      for (const Hop& hop : a.hops) {
        if (t >= hop.from_s && t < hop.from_s + hop.for_s) {
          const double x = (t - hop.from_s) / hop.for_s;  // 0..1
          f.agl_ft = a.ground_ft + 4 * hop.height_ft * x * (1 - x);
          f.on_ground = false;
        }
      }
    }
    for (const Spike& spike : a.spikes) {
      if (t >= spike.at_s && t < spike.at_s + spike.for_s) f.g_force = spike.g;
    }
    frames.push_back(f);
  }
  return frames;
}

}  // namespace landing_frames
