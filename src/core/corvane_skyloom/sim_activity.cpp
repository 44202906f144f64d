/*
 * Folds simulator events into signals and combines them with a reading to tell what the simulator
 * is doing. observe needs the events in arrival order, since later reports overwrite earlier ones;
 * classify then tests menus, slewing and pause in that order. breaks_continuity judges a single
 * event and unexplained_jump a pair of readings, both for breaks in a flight's path.
 */
#include "corvane_skyloom/sim_activity.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane_skyloom::sim_activity {

using platform::SimEventKind;

Signals observe(Signals signals, const platform::SimEvent& event) {
  switch (event.kind) {
    case SimEventKind::sim:
      signals.in_control = event.data != 0;
      break;
    case SimEventKind::sim_start:
      signals.in_control = true;
      break;
    case SimEventKind::sim_stop:
      signals.in_control = false;
      break;
    case SimEventKind::pause_ex1:
      // Replaces the whole flag set, so a report of 0 ends the pause.
      signals.pause = event.data;
      break;
    case SimEventKind::crashed:
      signals.crashed = true;
      break;
    case SimEventKind::crash_reset:
      signals.crashed = false;
      break;
    case SimEventKind::flight_loaded:
    case SimEventKind::position_changed:
      break;
  }
  return signals;
}

bool breaks_continuity(const platform::SimEvent& event) {
  switch (event.kind) {
    case SimEventKind::sim:
      return event.data == 0;  // the same as a stop, which MSFS 2024 may not send
    case SimEventKind::sim_stop:
    case SimEventKind::flight_loaded:
    case SimEventKind::position_changed:
    case SimEventKind::crashed:
      return true;
    default:
      return false;
  }
}

bool at_null_island(const sim::Sample& reading) {
  return reading.lat && reading.lon && *reading.lat == 0.0 && *reading.lon == 0.0;
}

Activity classify(const Signals& signals, const sim::Sample& reading) {
  // An unknown in_control is an empty optional, which does not equal false, so a source that
  // reports nothing is not taken for menus.
  if (signals.in_control == false || signals.crashed || at_null_island(reading)) {
    return Activity::in_menus;
  }
  if (reading.slew_active.value_or(false)) return Activity::slewing;
  constexpr std::uint32_t PAUSED =
      platform::PAUSE_FULL | platform::PAUSE_ACTIVE | platform::PAUSE_SIMULATOR;
  if (signals.pause && (*signals.pause & PAUSED) != 0) return Activity::paused;
  return Activity::flying;
}

std::optional<double> distance_nm(const sim::Sample& from, const sim::Sample& to) {
  if (!from.lat || !from.lon || !to.lat || !to.lon) return std::nullopt;
  constexpr double RADIANS = std::numbers::pi / 180.0;
  constexpr double EARTH_RADIUS_nm = 3440.065;
  const double lat1 = *from.lat * RADIANS;
  const double lat2 = *to.lat * RADIANS;
  const double dlat = lat2 - lat1;
  // Crossing the 180th meridian needs no wrap: from 179 to -179 the difference is -358 degrees,
  // and its squared half sine equals that of 2 degrees.
  const double dlon = (*to.lon - *from.lon) * RADIANS;
  const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1) * std::cos(lat2) * std::sin(dlon / 2) * std::sin(dlon / 2);
  // Rounding could push h just past 1, where asin gives NaN; a NaN from the positions still passes
  // through the clamp.
  return 2.0 * EARTH_RADIUS_nm * std::asin(std::sqrt(std::clamp(h, 0.0, 1.0)));
}

bool unexplained_jump(const sim::Sample& from, const sim::Sample& to, double elapsed_s) {
  const auto distance = distance_nm(from, to);
  if (!distance || !std::isfinite(*distance)) return false;
  const double speed_kt = std::max(from.gs_kt.value_or(0), to.gs_kt.value_or(0));
  // At 360 kt over 10 s the reach is 360 * 16 * 10 / 3600 + 1 = 17 nm; with no speed in either
  // reading only the 1 nm margin is left.
  const double reach_nm =
      speed_kt * MAX_SIM_RATE * std::max(elapsed_s, 0.0) / 3600.0 + JUMP_MARGIN_nm;
  return *distance > reach_nm;
}

std::string_view waiting_message(Activity activity) {
  switch (activity) {
    case Activity::paused:
      return "Simulator paused \xE2\x80\x94 telemetry waits";
    case Activity::in_menus:
      return "Simulator menus \xE2\x80\x94 telemetry waits";
    case Activity::slewing:
      return "Simulator slewing \xE2\x80\x94 telemetry waits";
    case Activity::flying:
      break;
  }
  return "";
}

}  // namespace corvane_skyloom::sim_activity
