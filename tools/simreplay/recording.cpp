#include "recording.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace simreplay {

namespace {

std::string trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  return std::string(text);
}

std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> cells;
  for (;;) {
    const std::size_t comma = line.find(',');
    cells.push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return cells;
    line.remove_prefix(comma + 1);
  }
}

double to_number(std::string_view cell) {
  const std::string text(cell);  // strtod reads up to a terminator
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? 0.0 : value;
}

// From `from` toward `to` by `fraction`, the short way round a circle of `period`.
double round_the_circle(double from, double to, double fraction, double period) {
  double delta = std::fmod(to - from, period);
  if (delta > period / 2) delta -= period;
  if (delta < -period / 2) delta += period;
  return from + delta * fraction;
}

}  // namespace

Blend blend_for(std::string_view column) {
  static constexpr std::array<std::string_view, 14> LINEAR = {
      "PLANE LATITUDE",      "PLANE ALTITUDE",     "PLANE ALT ABOVE GROUND", "AIRSPEED INDICATED",
      "GROUND VELOCITY",     "VELOCITY WORLD Y",   "VERTICAL SPEED",         "G FORCE",
      "PLANE PITCH DEGREES", "PLANE BANK DEGREES", "VELOCITY BODY X",        "VELOCITY BODY Z",
      "AIRCRAFT WIND X",     "AIRCRAFT WIND Z",
  };
  if (column == "PLANE HEADING DEGREES TRUE") return Blend::radians;
  if (column == "PLANE LONGITUDE") return Blend::signed_degrees;
  if (std::find(LINEAR.begin(), LINEAR.end(), column) != LINEAR.end()) return Blend::linear;
  return Blend::step;
}

std::optional<Recording> Recording::parse(std::string_view text) {
  Recording flight;
  bool header = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (line.front() == '#') {
      constexpr std::string_view VERSION = "# sim_version=";
      if (line.starts_with(VERSION)) {
        flight.sim_version_ =
            static_cast<std::uint32_t>(std::strtoul(line.c_str() + VERSION.size(), nullptr, 10));
      }
      continue;
    }
    std::vector<std::string> cells = split(line);
    if (header) {
      if (cells.front() != "time_s") return std::nullopt;
      flight.columns_.assign(cells.begin() + 1, cells.end());
      header = false;
      continue;
    }
    if (cells.size() != flight.columns_.size() + 1) return std::nullopt;
    flight.times_.push_back(to_number(cells.front()));
    for (auto cell = cells.begin() + 1; cell != cells.end(); ++cell) {
      flight.cell_starts_.push_back(static_cast<std::uint32_t>(flight.cells_.size()));
      flight.cells_ += *cell;
    }
  }
  if (flight.times_.empty()) return std::nullopt;
  flight.cell_starts_.push_back(static_cast<std::uint32_t>(flight.cells_.size()));
  flight.cells_.shrink_to_fit();
  flight.cell_starts_.shrink_to_fit();
  flight.times_.shrink_to_fit();
  return flight;
}

std::optional<std::size_t> Recording::index_of(std::string_view column) const {
  const auto found = std::find(columns_.begin(), columns_.end(), column);
  if (found == columns_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - columns_.begin());
}

bool Recording::has(std::string_view column) const {
  return index_of(column).has_value();
}

std::string_view Recording::cell_at(std::size_t row, std::size_t index) const {
  const std::size_t at = row * columns_.size() + index;
  return std::string_view(cells_).substr(cell_starts_[at], cell_starts_[at + 1] - cell_starts_[at]);
}

std::string_view Recording::cell(std::size_t row, std::string_view column) const {
  const auto index = index_of(column);
  return index && row < size() ? cell_at(row, *index) : std::string_view();
}

std::size_t Recording::row_at(double t) const {
  const auto after = std::upper_bound(times_.begin(), times_.end(), t);
  return after == times_.begin() ? 0 : static_cast<std::size_t>(after - times_.begin()) - 1;
}

double Recording::number_at(std::string_view column, double t) const {
  const auto index = index_of(column);
  if (!index) return 0.0;
  const std::size_t row = row_at(t);
  const double here = to_number(cell_at(row, *index));
  const Blend blend = blend_for(column);
  if (blend == Blend::step || row + 1 >= size() || t <= times_[row] || breaks_at(row + 1)) {
    return here;
  }
  const double span = times_[row + 1] - times_[row];
  if (!(span > 0.0)) return here;
  const double fraction = (t - times_[row]) / span;
  const double next = to_number(cell_at(row + 1, *index));
  switch (blend) {
    case Blend::linear:
      return here + (next - here) * fraction;
    case Blend::radians: {
      constexpr double TURN = 2 * std::numbers::pi;
      const double angle = std::fmod(round_the_circle(here, next, fraction, TURN), TURN);
      return angle < 0 ? angle + TURN : angle;
    }
    case Blend::signed_degrees: {
      double angle = round_the_circle(here, next, fraction, 360.0);
      if (angle > 180.0) angle -= 360.0;
      if (angle < -180.0) angle += 360.0;
      return angle;
    }
    case Blend::step:
      break;
  }
  return here;
}

bool Recording::breaks_at(std::size_t row) const {
  if (row == 0 || row >= size()) return false;
  if (!cell(row, "EVENT").empty()) return true;
  for (const char* column : {"SIM", "PAUSE_EX1", "IS SLEW ACTIVE"}) {
    if (cell(row, column) != cell(row - 1, column)) return true;
  }
  return false;
}

std::vector<RecordedEvent> Recording::events_at(std::size_t row) const {
  std::vector<RecordedEvent> events;
  if (row >= size()) return events;
  const auto value = [&](const char* column) {
    return static_cast<std::uint32_t>(to_number(cell(row, column)));
  };
  const auto data_for = [&](const std::string& name) -> std::uint32_t {
    if (name == "Sim") return has("SIM") ? value("SIM") : 1;
    if (name == "Pause_EX1") return value("PAUSE_EX1");
    return 0;
  };
  std::string names(cell(row, "EVENT"));
  for (;;) {
    const std::size_t semicolon = names.find(';');
    const std::string name = trim(names.substr(0, semicolon));
    if (!name.empty()) events.push_back({name, data_for(name)});
    if (semicolon == std::string::npos) break;
    names.erase(0, semicolon + 1);
  }
  if (row == 0) return events;
  const auto named = [&](const char* name) {
    return std::any_of(events.begin(), events.end(),
                       [&](const RecordedEvent& event) { return event.name == name; });
  };
  if (has("SIM") && cell(row, "SIM") != cell(row - 1, "SIM") && !named("Sim")) {
    events.push_back({"Sim", data_for("Sim")});
  }
  if (has("PAUSE_EX1") && cell(row, "PAUSE_EX1") != cell(row - 1, "PAUSE_EX1") &&
      !named("Pause_EX1")) {
    events.push_back({"Pause_EX1", data_for("Pause_EX1")});
  }
  return events;
}

std::uint32_t Recording::sim_state_at(double t) const {
  if (!has("SIM")) return 1;
  return static_cast<std::uint32_t>(to_number(text_at("SIM", t)));
}

std::string Recording::text_at(std::string_view column, double t) const {
  const auto index = index_of(column);
  return index ? std::string(cell_at(row_at(t), *index)) : std::string();
}

}  // namespace simreplay
