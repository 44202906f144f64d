// SimConnectSource over a scripted simulator whose variables are whatever the fuzzer makes them:
// NaN, infinities, huge numbers, text without a NUL or not UTF-8, missing values and failures.
// The sample that comes out is always uploadable: strict JSON (valid UTF-8, finite numbers),
// every figure inside the range the service accepts, the title at most 120 characters.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "corvane_skyloom/service_wire.h"
#include "corvane_skyloom/simconnect_source.h"
#include "corvane_skyloom/text.h"
#include "fuzz_support.h"

namespace {

using namespace corvane_skyloom;
using platform::SimConnectError;
using platform::SimConnection;
using platform::SimConnectLink;
using platform::SimValue;
using platform::SimVariables;

constexpr const char* NAMES[] = {
    "PLANE_ALTITUDE", "AIRSPEED_INDICATED",         "GROUND_VELOCITY",  "VELOCITY_WORLD_Y",
    "VERTICAL_SPEED", "PLANE_HEADING_DEGREES_TRUE", "PLANE_LATITUDE",   "PLANE_LONGITUDE",
    "SIM_ON_GROUND",  "NUMBER_OF_ENGINES",          "ENG_COMBUSTION:1", "ENG_COMBUSTION:2",
    "TITLE",          "PLANE_ALT_ABOVE_GROUND"};

// A value, or nothing to make the get throw.
using Scripted = std::optional<SimValue>;

Scripted scripted_value(FuzzedDataProvider& data) {
  switch (data.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return std::nullopt;
    case 1:
      return SimValue{std::monostate{}};
    case 2:
      return SimValue{data.PickValueInArray(
          {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
           -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::max(),
           -std::numeric_limits<double>::max(), 1e19, -1e19, 9.3e18, 2147483648.0, -0.0,
           std::numeric_limits<double>::denorm_min()})};
    case 3:
      // Up to 256 bytes, as a text field arrives, with or without a NUL.
      return SimValue{data.ConsumeBytesAsString(data.ConsumeIntegralInRange<std::size_t>(0, 256))};
    default:
      return SimValue{data.ConsumeFloatingPoint<double>()};
  }
}

class ScriptedVariables final : public SimVariables {
 public:
  explicit ScriptedVariables(std::map<std::string, Scripted, std::less<>>& values)
      : values_(values) {}
  SimValue get(std::string_view name) override {
    const auto found = values_.find(name);
    if (found == values_.end() || !found->second) throw SimConnectError("read failed");
    return *found->second;
  }

 private:
  std::map<std::string, Scripted, std::less<>>& values_;
};

class ScriptedConnection final : public SimConnection {
 public:
  explicit ScriptedConnection(std::map<std::string, Scripted, std::less<>>& values)
      : values_(values) {}
  std::unique_ptr<SimVariables> request_variables(std::chrono::milliseconds) override {
    return std::make_unique<ScriptedVariables>(values_);
  }
  void interrupt() noexcept override {}
  void close() override {}

 private:
  std::map<std::string, Scripted, std::less<>>& values_;
};

class ScriptedLink final : public SimConnectLink {
 public:
  std::map<std::string, Scripted, std::less<>> values;
  std::unique_ptr<SimConnection> open() override {
    return std::make_unique<ScriptedConnection>(values);
  }
};

void check(const sim::Sample& sample) {
  std::string json;
  try {
    json = corvane_skyloom::wire::sample_json(sample).dump();  // strict: invalid UTF-8 throws
  } catch (const std::exception& error) {
    skyloom_fuzz::fail("the sample's payload is not valid JSON text", error.what());
  }
  const nlohmann::ordered_json payload = corvane_skyloom::wire::sample_json(sample);
  for (const auto& [key, value] : payload.items()) {
    if (value.is_number_float()) {
      skyloom_fuzz::require(std::isfinite(value.get<double>()), "a number is not finite", key);
    }
  }
  if (sample.lat) skyloom_fuzz::require(std::isfinite(*sample.lat), "latitude not finite");
  if (sample.lon) skyloom_fuzz::require(std::isfinite(*sample.lon), "longitude not finite");
  if (sample.altitude_ft) {
    skyloom_fuzz::require(
        *sample.altitude_ft >= sim::MIN_ALTITUDE_ft && *sample.altitude_ft <= sim::MAX_ALTITUDE_ft,
        "altitude out of range");
  }
  if (sample.height_above_ground_ft) {
    skyloom_fuzz::require(*sample.height_above_ground_ft >= sim::MIN_ALTITUDE_ft &&
                              *sample.height_above_ground_ft <= sim::MAX_ALTITUDE_ft,
                          "height above the ground out of range");
  }
  skyloom_fuzz::require(!payload.contains("height_above_ground_ft"), "the height is never sent");
  if (sample.ias_kt) {
    skyloom_fuzz::require(*sample.ias_kt >= 0 && *sample.ias_kt <= sim::MAX_IAS_kt, "IAS");
  }
  if (sample.gs_kt) {
    skyloom_fuzz::require(*sample.gs_kt >= 0 && *sample.gs_kt <= sim::MAX_GS_kt, "GS");
  }
  if (sample.vs_fpm) {
    skyloom_fuzz::require(std::abs(*sample.vs_fpm) <= sim::MAX_VS_fpm, "vertical speed");
  }
  if (sample.heading_deg) {
    skyloom_fuzz::require(*sample.heading_deg >= 0 && *sample.heading_deg < 360, "heading",
                          std::to_string(*sample.heading_deg));
  }
  if (sample.aircraft_title) {
    skyloom_fuzz::require(text::is_valid_utf8(*sample.aircraft_title), "title not UTF-8");
    std::size_t chars = 0;
    for (const char c : *sample.aircraft_title)
      chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    skyloom_fuzz::require(chars <= sim::MAX_TITLE_CHARS, "title longer than 120 characters");
  }
  if (sample.engine_count) {
    skyloom_fuzz::require(*sample.engine_count >= 0 && *sample.engine_count <= sim::MAX_ENGINES,
                          "engine count");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  skyloom_fuzz::CapturedLog::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  auto link = std::make_shared<ScriptedLink>();
  sim::SimConnectSource source(link);
  for (int round = 0; round < 3; ++round) {
    for (const char* name : NAMES)
      link->values[name] = scripted_value(data);
    if (!source.connected() && !source.connect()) continue;
    (void)source.read_vertical_speed();
    if (const auto sample = source.read()) check(*sample);
  }
  source.disconnect("fuzz");
  skyloom_fuzz::CapturedLog::instance().take();
  return 0;
}
