// The touchdown report: what a pilot wants to know of a landing, measured from the frames the
// simulator sent on every frame around the contact.
//
//   const landing::Report report = landing::make_report(frames, verified_rate_fpm);  // optional
//   if (report.outcome == landing::Outcome::landed) show(report.peak_g, report.bounces.size());
//
// The contact is the first frame on the ground after one in the air. Figures "at contact" are that
// frame's values: the simulator's state within one frame of the wheels touching.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "corvane_skyloom/landing_frame.h"

namespace corvane_skyloom::landing {

// The peak G is the highest from the contact to this long after it: the gear's spike and the
// struts' rebound, not the braking or a taxiway bump later on.
inline constexpr double PEAK_G_WINDOW_S = 1.0;
// A bounce is a time off the ground after the first contact of at least this long...
// (a firm contact makes "on ground" flicker for a frame or two, 0.02-0.1 s, as the struts
// rebound; a hop a pilot feels in the seat lasts longer),
inline constexpr double BOUNCE_MIN_AIRBORNE_S = 0.3;
// ...that rose at least this high above the height at which the aircraft touched (the struts'
// own extension lifts the aircraft by a few inches; a foot is a hop).
inline constexpr double BOUNCE_MIN_HEIGHT_ft = 1.0;
// The local sink rate is the slope of the height above the ground over this long before contact.
inline constexpr double SINK_WINDOW_S = 0.5;
// ...from at least this many frames in the air,
inline constexpr std::size_t SINK_MIN_FRAMES = 3;
// ...none of them further than this from the next (nor the last one from the contact): a longer
// gap means the frames did not come at the simulator's frame rate, and the slope would not be the
// rate at the contact.
inline constexpr double MAX_FRAME_GAP_S = 0.25;
// Below this longitudinal speed the sideslip angle means nothing (standing, or nearly).
inline constexpr double SIDESLIP_MIN_SPEED_fps = 5.0;
// A crosswind smaller than this has no side worth naming.
inline constexpr double CALM_CROSSWIND_kt = 0.5;

enum class Outcome {
  landed,      // a contact, and figures
  no_contact,  // no frame on the ground after one in the air: a go-around, or still on the ground
  too_few_frames,  // fewer than two frames with a usable time
};

enum class Side { none, left, right };

struct Bounce {
  double left_ground_s = 0;               // the first frame in the air again
  std::optional<double> touched_again_s;  // the next frame on the ground; none: still in the air
  double height_ft = 0;                   // the highest above the height at contact
  bool operator==(const Bounce&) const = default;
};

struct Report {
  Outcome outcome = Outcome::too_few_frames;
  std::optional<int> verified_rate_fpm;  // what the service verified, when it did
  // The contact: its time, and how long before it the last frame in the air came (the contact
  // happened somewhere in that gap).
  double contact_s = 0;
  double contact_gap_s = 0;
  // The simulator's vertical speed in the last frame in the air.
  std::optional<double> vs_at_contact_fpm;
  // Local sink rate from the height above the ground (negative: descending).
  std::optional<double> sink_rate_fpm;
  std::optional<double> peak_g;
  double peak_g_s = 0;
  std::vector<Bounce> bounces;
  std::optional<double> ias_kt;
  std::optional<double> gs_kt;
  std::optional<double> pitch_deg;  // + = nose up
  std::optional<double> bank_deg;   // + = right wing down
  // atan2(lateral, longitudinal): + = the aircraft moves right of where its nose points (its nose
  // is left of its track, as in a crab into a wind from the left).
  std::optional<double> sideslip_deg;
  std::optional<double> headwind_kt;   // - = tailwind
  std::optional<double> crosswind_kt;  // magnitude
  Side crosswind_from = Side::none;
  bool operator==(const Report&) const = default;
};

// The report for `frames` (oldest first; frames whose time is not finite or not after the one
// before are skipped). A value that is not a finite number leaves its figure absent.
Report make_report(std::span<const Frame> frames, std::optional<int> verified_rate_fpm);

// The rate a pilot is told: the verified one, else the simulator's vertical speed in the last
// frame in the air, else the local sink rate, made whole.
std::optional<int> headline_rate_fpm(const Report& report);

}  // namespace corvane_skyloom::landing
