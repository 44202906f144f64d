// One telemetry reading from the simulator (`Sample`): the bounds every reading is held to, the
// flight-phase rule and the time format of `recorded_at`. The sources that produce readings are in
// sim_source.h (what the engine reads from) and simconnect_source.h (the simulator itself).
//
//   sim::Sample sample = sim::within_bounds(read_back);
//   sample.phase = sim::phase_for(altitude_ft, on_ground, vs_fpm);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_skyloom::sim {

// How long a variable's reading is reused before it is fetched from the simulator again.
inline constexpr std::chrono::milliseconds SIM_REFRESH_MS{200};
// Degrees per radian, to seven decimals (the value the service's figures are based on).
inline constexpr double DEGREES_PER_RADIAN = 57.2957795;
inline constexpr int MAX_ENGINES = 8;
inline constexpr std::size_t MAX_TITLE_CHARS = 120;

inline constexpr int MIN_ALTITUDE_ft = -2000;
inline constexpr int MAX_ALTITUDE_ft = 60000;
inline constexpr int MAX_IAS_kt = 700;
inline constexpr int MAX_GS_kt = 900;
inline constexpr int MAX_VS_fpm = 12000;
// The newest values of the vertical-speed trace a sample carries.
inline constexpr std::size_t MAX_TRACE_VALUES = 40;

// The bounds of a sample's figures: the source applies them to every reading, and the journal to
// every sample it gives back, so a sample from either is one the service accepts.
int bounded_altitude_ft(std::int64_t feet);     // MIN_ALTITUDE_ft..MAX_ALTITUDE_ft
int bounded_ias_kt(std::int64_t knots);         // 0..MAX_IAS_kt
int bounded_gs_kt(std::int64_t knots);          // 0..MAX_GS_kt
int bounded_vs_fpm(std::int64_t fpm);           // -MAX_VS_fpm..MAX_VS_fpm
int bounded_heading_deg(std::int64_t degrees);  // 0..359, by whole turns
// The title as valid UTF-8: ill-formed byte sequences dropped, cut to MAX_TITLE_CHARS code points.
std::string bounded_title(std::string_view bytes);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC, without the point and fraction when the microseconds are
// exactly zero.
std::string utc_iso(std::chrono::system_clock::time_point when);

// One telemetry reading, as it is shown and uploaded (the service client writes it in this order).
// Every field but `sim_connected`, `phase` and `recorded_at` may be absent; `recorded_at` is the
// moment of construction.
struct Sample {
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<int> altitude_ft;
  std::optional<int> ias_kt;
  std::optional<int> gs_kt;
  std::optional<int> vs_fpm;
  std::optional<int> heading_deg;
  std::optional<bool> on_ground;
  std::optional<std::string> aircraft_title;
  std::optional<int> engines_running;
  std::optional<int> engine_count;
  // The engine's high-rate vertical-speed trace, oldest first.
  std::optional<std::vector<int>> vs_airborne;
  bool sim_connected = true;
  std::string phase = "ground";
  std::string recorded_at = utc_iso(std::chrono::system_clock::now());
  // Height above the ground, for the engine's capture rule only: the service never sees it, so
  // the upload leaves it out. Absent when the simulator could not give it.
  std::optional<int> height_above_ground_ft;
  // Whether the pilot is slewing the aircraft (moving it by hand, outside the flight model), for
  // the engine only; absent when the simulator could not tell.
  std::optional<bool> slew_active;

  bool operator==(const Sample&) const = default;
};

// The sample with every field inside what a reading of the source can hold: figures clamped, the
// heading reduced to 0..359, a position that is not a finite number and an empty title left out,
// the title valid UTF-8 of at most MAX_TITLE_CHARS characters, 1..MAX_ENGINES engines with at most
// that many running, the trace's newest MAX_TRACE_VALUES values, and a phase word (computed from
// the figures when the sample's is none). `recorded_at` is left as it is.
Sample within_bounds(Sample sample);

// "ground", "climb" (above 500 fpm), "descent" (below -500 fpm), "cruise" (above 15000 ft) or
// "manoeuvring", the first rule that holds deciding.
std::string phase_for(std::int64_t alt, bool on_ground, std::int64_t vs);

}  // namespace corvane_skyloom::sim
