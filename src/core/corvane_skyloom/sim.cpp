/*
 * Holds a simulator reading to fixed ranges, names its flight phase and formats times as UTC text.
 * within_bounds takes a sample by value and passes the figures that are present through the
 * bounded_ functions, so absent ones stay absent. The title, engine counts and trace follow, and
 * the phase comes last because its fallback reads the already bounded figures. Nothing here keeps
 * state between calls.
 */
#include "corvane_skyloom/sim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "corvane_skyloom/text.h"

namespace corvane_skyloom::sim {

namespace {

// Clamps in 64 bits before narrowing, so an altitude of 5000000000 feet gives 60000 rather than a
// wrapped int.
int clamp(std::int64_t value, int low, int high) {
  return static_cast<int>(std::clamp<std::int64_t>(value, low, high));
}

// Gives 0 for a byte that cannot start a UTF-8 sequence: continuation bytes, 0xC0, 0xC1 and
// anything above 0xF4.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string utc_iso(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounds towards the past, so a time before 1970 still gets a time of day that is not negative.
  const auto micros = floor<microseconds>(when);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  std::tm fields{};
  fields.tm_year = int(date.year()) - 1900;
  fields.tm_mon = int(unsigned(date.month())) - 1;
  fields.tm_mday = int(unsigned(date.day()));
  fields.tm_hour = int(clock.hours().count());
  fields.tm_min = int(clock.minutes().count());
  fields.tm_sec = int(clock.seconds().count());
  std::string out = text::date_text(fields) + "T" + text::clock_text(fields);
  const long long fraction = clock.subseconds().count();
  if (fraction != 0) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, ".%06lld", fraction);
    out += buffer;
  }
  out += 'Z';
  return out;
}

int bounded_altitude_ft(std::int64_t feet) {
  return clamp(feet, MIN_ALTITUDE_ft, MAX_ALTITUDE_ft);
}
int bounded_ias_kt(std::int64_t knots) {
  return clamp(knots, 0, MAX_IAS_kt);
}
int bounded_gs_kt(std::int64_t knots) {
  return clamp(knots, 0, MAX_GS_kt);
}
int bounded_vs_fpm(std::int64_t fpm) {
  return clamp(fpm, -MAX_VS_fpm, MAX_VS_fpm);
}
int bounded_heading_deg(std::int64_t degrees) {
  // The remainder keeps the sign of its input: -10 stays -10 and becomes 350, while 720 gives 0.
  const std::int64_t reduced = degrees % 360;
  return static_cast<int>(reduced < 0 ? reduced + 360 : reduced);
}

Sample within_bounds(Sample s) {
  const auto finite = [](std::optional<double>& value) {
    if (value && !std::isfinite(*value)) value.reset();
  };
  finite(s.lat);
  finite(s.lon);
  const auto bound = [](std::optional<int>& value, int (*bounded)(std::int64_t)) {
    if (value) value = bounded(*value);
  };
  bound(s.altitude_ft, bounded_altitude_ft);
  bound(s.ias_kt, bounded_ias_kt);
  bound(s.gs_kt, bounded_gs_kt);
  bound(s.vs_fpm, bounded_vs_fpm);
  bound(s.heading_deg, bounded_heading_deg);
  bound(s.height_above_ground_ft, bounded_altitude_ft);
  if (s.aircraft_title) {
    s.aircraft_title = bounded_title(*s.aircraft_title);
    if (s.aircraft_title->empty()) s.aircraft_title.reset();
  }
  // The count is settled before the running engines, which are clamped to it: 12 engines with 10
  // running become 8 and 8, and without a count the running figure is dropped.
  if (s.engine_count && *s.engine_count <= 0) s.engine_count.reset();
  if (s.engine_count) s.engine_count = std::min(*s.engine_count, MAX_ENGINES);
  if (s.engines_running) {
    if (!s.engine_count) {
      s.engines_running.reset();
    } else {
      s.engines_running = std::clamp(*s.engines_running, 0, *s.engine_count);
    }
  }
  if (s.vs_airborne) {
    auto& trace = *s.vs_airborne;
    if (trace.size() > MAX_TRACE_VALUES) {
      // The oldest values are in front: a trace of 45 loses its first 5.
      trace.erase(trace.begin(), trace.end() - static_cast<std::ptrdiff_t>(MAX_TRACE_VALUES));
    }
    for (int& value : trace)
      value = bounded_vs_fpm(value);
  }
  constexpr std::string_view PHASES[] = {"ground", "climb", "descent", "cruise", "manoeuvring"};
  if (std::find(std::begin(PHASES), std::end(PHASES), s.phase) == std::end(PHASES)) {
    s.phase =
        phase_for(s.altitude_ft.value_or(0), s.on_ground.value_or(false), s.vs_fpm.value_or(0));
  }
  return s;
}

// The order decides: 600 fpm at 20000 ft is a climb, while exactly 500 fpm there is cruise.
std::string phase_for(std::int64_t alt, bool on_ground, std::int64_t vs) {
  if (on_ground) return "ground";
  if (vs > 500) return "climb";
  if (vs < -500) return "descent";
  if (alt > 15000) return "cruise";
  return "manoeuvring";
}

std::string bounded_title(std::string_view bytes) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < bytes.size() && chars < MAX_TITLE_CHARS;) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(bytes[i]));
    if (length != 0 && i + length <= bytes.size() && text::is_valid_utf8(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
      ++chars;
    } else {
      // Skipping a single byte keeps what follows a broken sequence: 0xE2 then 'A' still yields
      // 'A'.
      ++i;  // one byte of an ill-formed sequence
    }
  }
  return out;
}

}  // namespace corvane_skyloom::sim
