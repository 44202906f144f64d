// What the simulator is doing when a reading is taken: flying, paused, in its menus or loading,
// or slewing. Decided from the simulator's own reports and the reading together, never from one
// signal alone, because each is known to be missing or wrong on some simulator versions.
//
//   signals = sim_activity::observe(signals, event);          // each report, as it arrives
//   if (sim_activity::classify(signals, sample) != Activity::flying) { /* telemetry waits */ }
//
// A source that reports nothing leaves the signals unknown, and every reading counts as flown.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane_skyloom/platform/simconnect_link.h"
#include "corvane_skyloom/sim.h"

namespace corvane_skyloom::sim_activity {

enum class Activity { flying, paused, in_menus, slewing };

// What the simulator's reports have said so far on this connection.
struct Signals {
  std::optional<bool> in_control;      // "Sim", SimStart, SimStop; absent until one arrives
  std::optional<std::uint32_t> pause;  // the last Pause_EX1 flags
  bool crashed = false;                // between Crashed and CrashReset

  // Whether the simulator has reported anything about its state.
  bool known() const { return in_control || pause || crashed; }
  bool operator==(const Signals&) const = default;
};

// The signals after one report.
Signals observe(Signals signals, const platform::SimEvent& event);

// Whether a report means that what came before is not the same flight's continuous path: a stop
// (or "Sim" 0), a new flight, a moved aircraft or a crash.
bool breaks_continuity(const platform::SimEvent& event);

// The activity at a reading. In menus or loading: the simulator says the user is not in control,
// the aircraft crashed, or the reading is the menus' placeholder at exactly 0,0. Slewing: the
// reading says so. Paused: any pause flag but the unused legacy one.
Activity classify(const Signals& signals, const sim::Sample& reading);

// A reading at exactly latitude 0, longitude 0: the placeholder of the simulator's menus.
bool at_null_island(const sim::Sample& reading);

// The simulator may run up to this many times faster than real time.
inline constexpr double MAX_SIM_RATE = 16.0;
// Distance any reading may move beyond what its speed explains (rounding, interpolation), in
// nautical miles.
inline constexpr double JUMP_MARGIN_nm = 1.0;

// Nautical miles between two readings' positions (great circle); absent without positions.
std::optional<double> distance_nm(const sim::Sample& from, const sim::Sample& to);

// Whether `to`, taken `elapsed_s` after `from`, lies farther away than either reading's ground
// speed can explain at the fastest simulation rate.
bool unexplained_jump(const sim::Sample& from, const sim::Sample& to, double elapsed_s);

// The status line while telemetry waits: "Simulator paused — telemetry waits", "Simulator menus —
// telemetry waits", "Simulator slewing — telemetry waits"; empty for flying.
std::string_view waiting_message(Activity activity);

}  // namespace corvane_skyloom::sim_activity
