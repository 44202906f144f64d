// A recorded flight as SimReplay plays it back: a CSV file with a "time_s" column (seconds from
// the start) and one column per simulation variable, named as SimConnect names them, in the units
// SimReplay serves. Portable, so the native tests replay exactly what the DLL serves.
//
//   auto flight = simreplay::Recording::parse(text);          // nothing when malformed
//   double vs = flight->number_at("VELOCITY WORLD Y", 61.25);  // between rows 61 and 62
//
// Between two rows the continuous values (position, altitude, height above the ground, speeds,
// vertical speeds, heading, G, pitch, bank, body velocities, wind) move linearly in time, headings
// and longitudes the short way round; everything else (ground contact, engines, the title) changes
// at the row boundary. Before the first row the first row holds, after the last row the last one.
//
// The simulator's own state may be recorded too: "SIM" (1 while the pilot is in control, 0 in
// menus or loading), "PAUSE_EX1" (the pause flags), "IS SLEW ACTIVE" and "EVENT" (system events
// delivered when the row begins, separated by ';'), and a line "# sim_version=12" for MSFS 2024.
// A row that begins with an event or a change of those columns is a break: the continuous values
// step to it rather than glide from the menus' placeholders into a flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simreplay {

// The replayed simulator's frame rate for requests of every frame, unless told otherwise.
inline constexpr double DEFAULT_FRAMES_PER_S = 60.0;
// ABSOLUTE TIME at the recording's time 0: 2026-06-01 12:00:00 in seconds since 1 January 1 AD.
inline constexpr double ABSOLUTE_TIME_AT_START_S = 63'915'393'600.0;

enum class Blend {
  step,            // the row at or before the time
  linear,          // straight line between the two rows around the time
  radians,         // the short way round a circle of 2π, in 0..2π
  signed_degrees,  // the short way round a circle of 360, in -180..180
};

// How a column's values pass from one row to the next.
Blend blend_for(std::string_view column);

// A system event as the simulator delivers it: its name and its data.
struct RecordedEvent {
  std::string name;
  std::uint32_t data = 0;
  bool operator==(const RecordedEvent&) const = default;
};

class Recording {
 public:
  // The CSV text; nothing when the header does not start with "time_s", a row has another number
  // of cells than the header, or there are no rows. Blank lines and lines starting with '#' are
  // skipped; cells are trimmed.
  static std::optional<Recording> parse(std::string_view text);

  bool has(std::string_view column) const;
  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<double>& times() const { return times_; }
  std::size_t size() const { return times_.size(); }
  // The cell as recorded in a row (trimmed); empty for a missing column or row.
  std::string_view cell(std::size_t row, std::string_view column) const;

  // The column's value at flight time `t`, blended as blend_for says; 0 for a missing column or
  // a cell that is not a number.
  double number_at(std::string_view column, double t) const;
  // The cell of the row at or before `t` (text columns such as TITLE); empty for a missing column.
  std::string text_at(std::string_view column, double t) const;

  // The last row at or before `t` (the first row before the recording starts).
  std::size_t row_at(double t) const;
  // The events delivered when `row` begins: those its EVENT cell names, in order, then "Sim" and
  // "Pause_EX1" when their columns change from the row before (unless named already). "Sim" and
  // "Pause_EX1" carry their columns' values.
  std::vector<RecordedEvent> events_at(std::size_t row) const;
  // The "Sim" state at `t`: the SIM column, or 1 (the pilot flies) when it is not recorded.
  std::uint32_t sim_state_at(double t) const;
  // The simulator's major version from "# sim_version=N"; 11 (MSFS 2020) when not given.
  std::uint32_t sim_version() const { return sim_version_; }

 private:
  std::optional<std::size_t> index_of(std::string_view column) const;
  // Whether `row` begins with an event or a change of the simulator's state.
  bool breaks_at(std::size_t row) const;

  // The cell of a row by the column's index.
  std::string_view cell_at(std::size_t row, std::size_t index) const;

  // The cells live in one buffer, row after row, where each starts at its offset: the DLL that
  // serves a recording stands in for the simulator, and in the program's process it holds the
  // recording in about the file's size rather than in a string for every cell.
  std::vector<std::string> columns_;  // without time_s
  std::vector<double> times_;
  std::string cells_;
  std::vector<std::uint32_t> cell_starts_;  // rows × columns, and the end of the last cell
  std::uint32_t sim_version_ = 11;
};

}  // namespace simreplay
