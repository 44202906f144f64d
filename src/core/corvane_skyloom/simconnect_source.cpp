#include "corvane_skyloom/simconnect_source.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <type_traits>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom::sim {

namespace {

using platform::SimConnectError;
using platform::SimValue;

// The failure being handled, never blank: what the source says in its log and status.
std::string current_failure() {
  const std::string text = platform::describe_current_exception();
  return text.empty() ? "unknown error" : text;
}

// A reading as a number; no value counts as `missing`. Text cannot be taken as a number.
double number_or(const SimValue& value, std::string_view name, double missing) {
  if (std::holds_alternative<std::monostate>(value)) return missing;
  if (const double* number = std::get_if<double>(&value)) return *number;
  throw SimConnectError(std::string(name) + " is not a number");
}

// Truncation toward zero. Values beyond the integer range saturate (every caller clamps to a
// far smaller range afterwards); NaN and infinities cannot be converted.
std::int64_t truncate(double value, std::string_view name) {
  if (!std::isfinite(value)) {
    throw SimConnectError(std::string(name) + " is not a finite number (" +
                          text::format_double(value) + ")");
  }
  const double whole = std::trunc(value);
  constexpr double LIMIT = 9.0e18;
  if (whole >= LIMIT) return static_cast<std::int64_t>(LIMIT);
  if (whole <= -LIMIT) return -static_cast<std::int64_t>(LIMIT);
  return static_cast<std::int64_t>(whole);
}

// Non-zero is true, no value is false.
bool truthy(const SimValue& value, std::string_view name) {
  const double number = number_or(value, name, 0.0);
  if (std::isnan(number)) throw SimConnectError(std::string(name) + " is not a number (nan)");
  return number != 0.0;
}

// Heading in whole degrees 0..359 from radians. The remainder is taken on the truncated value
// as a double, which is exact for every finite reading.
int heading_from_radians(double radians) {
  const double degrees = radians * DEGREES_PER_RADIAN;
  if (!std::isfinite(degrees)) {
    throw SimConnectError("PLANE_HEADING_DEGREES_TRUE is not a finite number (" +
                          text::format_double(radians) + ")");
  }
  double reduced = std::fmod(std::trunc(degrees), 360.0);
  if (reduced < 0) reduced += 360.0;
  return static_cast<int>(reduced);
}

}  // namespace

SimConnectSource::SimConnectSource(std::shared_ptr<platform::SimConnectLink> link)
    : link_(std::move(link)) {}

SimConnectSource::~SimConnectSource() {
  std::lock_guard guard(operation_lock_);
  drop();
}

bool SimConnectSource::connected() {
  return attached_.load();
}

void SimConnectSource::drop() {
  {
    std::lock_guard guard(interrupt_lock_);
    interrupt_target_ = nullptr;
  }
  variables_.reset();
  if (connection_) {
    try {
      connection_->close();
    } catch (...) {
      // A close that fails leaves nothing to do: the connection is gone either way.
    }
  }
  connection_.reset();
  attached_ = false;
  version_ = 0;
  frame_clock_origin_s_.reset();
}

bool SimConnectSource::connect() {
  std::lock_guard guard(operation_lock_);
  if (connection_) return true;
  std::string failure;
  try {
    if (!link_) throw SimConnectError("no SimConnect link");
    connection_ = link_->open();
    if (!connection_) throw SimConnectError("SimConnect gave no connection");
    variables_ = connection_->request_variables(SIM_REFRESH_MS);
    if (!variables_) throw SimConnectError("SimConnect gave no request object");
  } catch (...) {
    failure = current_failure();
  }
  if (!failure.empty()) {
    drop();  // a connection opened before the failure is closed, not leaked
    set_last_error(failure);
    get_logger().info("MSFS not available yet (%s)", failure);
    return false;
  }
  {
    std::lock_guard target(interrupt_lock_);
    interrupt_target_ = connection_.get();
  }
  attached_ = true;
  set_last_error(std::nullopt);
  get_logger().info("SimConnect connected to Microsoft Flight Simulator");
  return true;
}

void SimConnectSource::disconnect(std::string_view reason) {
  ++closing_;
  {
    // Cut short a read that is waiting for the simulator, so that the close need not wait for it.
    std::lock_guard target(interrupt_lock_);
    if (interrupt_target_) interrupt_target_->interrupt();
  }
  {
    std::lock_guard guard(operation_lock_);
    if (connection_) {
      drop();
      get_logger().info("SimConnect disconnected (%s)", reason);
    } else {
      drop();
    }
  }
  --closing_;
}

std::optional<int> SimConnectSource::vertical_speed_fpm() {
  const auto reading = [this](std::string_view name) -> SimValue {
    try {
      return variables_->get(name);
    } catch (const std::exception&) {
      return std::monostate{};
    }
  };
  SimValue value = reading("VELOCITY_WORLD_Y");
  if (std::holds_alternative<std::monostate>(value)) value = reading("VERTICAL_SPEED");
  const double* feet_per_second = std::get_if<double>(&value);
  // No reading stays no reading: a landing without data must not look like a 0 fpm touchdown.
  if (!feet_per_second || !std::isfinite(*feet_per_second)) return std::nullopt;
  // Infinity saturates like any other value far out of bounds.
  const double fpm = std::clamp(*feet_per_second * 60.0, -9.0e18, 9.0e18);
  return bounded_vs_fpm(truncate(fpm, "vertical speed"));
}

// A height that cannot be had is no height: the capture then goes by the altitude alone, and the
// rest of the reading stands.
std::optional<int> SimConnectSource::height_above_ground_ft() {
  try {
    const SimValue value = variables_->get("PLANE_ALT_ABOVE_GROUND");
    const double* feet = std::get_if<double>(&value);
    if (!feet || !std::isfinite(*feet)) return std::nullopt;
    return bounded_altitude_ft(truncate(*feet, "PLANE_ALT_ABOVE_GROUND"));
  } catch (const platform::SimConnectInterrupted&) {
    throw;  // a close is under way: the whole read gives way to it
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Slewing that cannot be read is taken as not slewing: the simulator's other reports still count.
std::optional<bool> SimConnectSource::slew_active() {
  try {
    const SimValue value = variables_->get("IS_SLEW_ACTIVE");
    const double* flag = std::get_if<double>(&value);
    if (!flag || std::isnan(*flag)) return std::nullopt;
    return *flag != 0.0;
  } catch (const platform::SimConnectInterrupted&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::pair<std::optional<int>, std::optional<int>> SimConnectSource::engine_states() {
  std::int64_t count = 0;
  try {
    count = truncate(number_or(variables_->get("NUMBER_OF_ENGINES"), "NUMBER_OF_ENGINES", 0.0),
                     "NUMBER_OF_ENGINES");
  } catch (const std::exception&) {
    return {std::nullopt, std::nullopt};
  }
  if (count <= 0) return {std::nullopt, std::nullopt};
  const int engines = static_cast<int>(std::min<std::int64_t>(count, MAX_ENGINES));
  int running = 0;
  for (int n = 1; n <= engines; ++n) {
    const std::string name = "ENG_COMBUSTION:" + std::to_string(n);
    try {
      if (truthy(variables_->get(name), name)) ++running;
    } catch (const std::exception&) {
      return {engines, std::nullopt};
    }
  }
  return {engines, running};
}

std::optional<Sample> SimConnectSource::read() {
  std::lock_guard guard(operation_lock_);
  if (!variables_) return std::nullopt;

  std::int64_t altitude = 0;
  std::int64_t ias = 0;
  std::int64_t gs = 0;
  std::optional<int> vs;
  int heading = 0;
  double lat = 0.0;
  double lon = 0.0;
  bool on_ground = false;
  std::pair<std::optional<int>, std::optional<int>> engines;
  std::optional<std::string> title;
  std::optional<int> height;
  std::optional<bool> slewing;
  std::string failure;
  bool interrupted = false;
  try {
    const auto whole = [this](const char* name) {
      return truncate(number_or(variables_->get(name), name, 0.0), name);
    };
    const auto real = [this](const char* name) {
      const double value = number_or(variables_->get(name), name, 0.0);
      // NaN or infinity has no place in the uploaded JSON.
      if (!std::isfinite(value)) {
        throw SimConnectError(std::string(name) + " is not a finite number (" +
                              text::format_double(value) + ")");
      }
      return value;
    };
    altitude = whole("PLANE_ALTITUDE");
    ias = whole("AIRSPEED_INDICATED");
    gs = whole("GROUND_VELOCITY");
    vs = vertical_speed_fpm();
    heading = heading_from_radians(
        number_or(variables_->get("PLANE_HEADING_DEGREES_TRUE"), "PLANE_HEADING_DEGREES_TRUE", 0));
    lat = real("PLANE_LATITUDE");
    lon = real("PLANE_LONGITUDE");
    on_ground = truthy(variables_->get("SIM_ON_GROUND"), "SIM_ON_GROUND");
    engines = engine_states();
    const SimValue raw_title = variables_->get("TITLE");
    if (const std::string* bytes = std::get_if<std::string>(&raw_title)) {
      title = bounded_title(*bytes);
    }
    height = height_above_ground_ft();
    slewing = slew_active();
    if (const auto version = connection_->simulator_version()) version_ = *version;
  } catch (const platform::SimConnectInterrupted&) {
    interrupted = true;
  } catch (...) {
    failure = current_failure();
  }
  if (interrupted || closing_.load() > 0) {
    // Someone is closing the source right now; the close logs and detaches.
    return std::nullopt;
  }
  if (!failure.empty()) {
    set_last_error(failure);
    get_logger().warning("SimConnect read failed: %s", failure);
    drop();
    get_logger().info("SimConnect disconnected (%s)", "read failure");
    return std::nullopt;
  }

  Sample sample;
  sample.lat = lat;
  sample.lon = lon;
  sample.altitude_ft = bounded_altitude_ft(altitude);
  sample.ias_kt = bounded_ias_kt(ias);
  sample.gs_kt = bounded_gs_kt(gs);
  sample.vs_fpm = vs;
  sample.heading_deg = heading;
  sample.on_ground = on_ground;
  if (title && !title->empty()) sample.aircraft_title = std::move(*title);
  sample.engine_count = engines.first;
  sample.engines_running = engines.second;
  sample.phase = phase_for(altitude, on_ground, vs.value_or(0));
  sample.height_above_ground_ft = height;
  sample.slew_active = slewing;
  return sample;
}

VerticalSpeedReading SimConnectSource::read_vertical_speed() {
  std::lock_guard guard(operation_lock_);
  if (!variables_) return {};
  try {
    const std::optional<int> vs = vertical_speed_fpm();
    const bool on_ground = truthy(variables_->get("SIM_ON_GROUND"), "SIM_ON_GROUND");
    return {vs, on_ground};
  } catch (...) {
    return {};
  }
}

std::vector<platform::SimEvent> SimConnectSource::take_events() {
  std::lock_guard guard(operation_lock_);
  if (!connection_) return {};
  return connection_->take_events();
}

std::optional<std::uint32_t> SimConnectSource::simulator_version() const {
  const std::uint32_t version = version_.load();
  if (version == 0) return std::nullopt;
  return version;
}

bool SimConnectSource::start_frames() {
  std::lock_guard guard(operation_lock_);
  if (!variables_) return false;
  try {
    variables_->watch_frames(landing::FRAME_VARIABLES);
    return true;
  } catch (const std::exception& error) {
    get_logger().info("Touchdown frames unavailable (%s); the capture reads as before",
                      std::string(error.what()));
    return false;
  }
}

std::vector<landing::Frame> SimConnectSource::take_frames() {
  std::lock_guard guard(operation_lock_);
  std::vector<landing::Frame> frames;
  if (!variables_) return frames;
  std::vector<std::vector<double>> taken;
  try {
    taken = variables_->take_frames();
  } catch (...) {
    return frames;  // the next read finds out what went wrong
  }
  frames.reserve(taken.size());
  for (const auto& values : taken) {
    if (!frame_clock_origin_s_ && !values.empty() && std::isfinite(values.front())) {
      frame_clock_origin_s_ = values.front();
    }
    if (!frame_clock_origin_s_) continue;
    if (auto frame = landing::frame_from_simulator(values, *frame_clock_origin_s_)) {
      frames.push_back(*frame);
    }
  }
  return frames;
}

void SimConnectSource::stop_frames() {
  std::lock_guard guard(operation_lock_);
  if (!variables_) return;
  try {
    variables_->stop_frames();
  } catch (...) {
    // Frames still arriving are dropped by the link.
  }
}

}  // namespace corvane_skyloom::sim
