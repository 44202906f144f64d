// Telemetry from the simulator: one reading (`Sample`), the flight-phase rule, and the sources the
// engine reads samples from.
//
//   SimConnectSource source(services.simconnect);  // the simulator through SimConnect
//   if (source.connect()) {
//     if (auto sample = source.read()) queue.push_back(*sample);
//   }
//   source.disconnect("app shutdown");
//
// The engine works against `SimSource`, so it can be given either the real source or a
// `FakeSimSource` that replays scripted samples.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_skyloom/landing_frame.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/simconnect_link.h"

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

// (vertical speed in fpm, on ground), each absent when it could not be read.
using VerticalSpeedReading = std::pair<std::optional<int>, std::optional<bool>>;

// What the engine needs from a simulator source. Every operation may be called from the engine's
// worker while `disconnect` comes from the thread that stops the engine; implementations
// serialise them. `last_error` may be read from any thread.
class SimSource {
 public:
  virtual ~SimSource() = default;
  SimSource() = default;
  SimSource(const SimSource&) = delete;
  SimSource& operator=(const SimSource&) = delete;

  virtual bool connected() = 0;
  // True when a connection is open afterwards.
  virtual bool connect() = 0;
  virtual void disconnect(std::string_view reason = "closed") = 0;
  // A full reading, or nothing when the simulator is not attached or the read fails.
  virtual std::optional<Sample> read() = 0;
  // The cheap reading used many times a second around touchdown; never detaches the source.
  virtual VerticalSpeedReading read_vertical_speed() = 0;

  // What the simulator reported about its own state since the last call, oldest first; a source
  // that cannot tell gives nothing, and the engine then takes every reading as flown.
  virtual std::vector<platform::SimEvent> take_events() { return {}; }
  // The attached simulator's major version (11 MSFS 2020, 12 MSFS 2024), once known. Any thread.
  virtual std::optional<std::uint32_t> simulator_version() const { return std::nullopt; }

  // The touchdown's values on every simulator frame, from the next frame until `stop_frames` or
  // the source detaches. False when they cannot be asked for; a simulator that refuses a variable
  // sends none, so the caller watches what arrives.
  virtual bool start_frames() { return false; }
  // The frames that arrived since the last call, oldest first; never waits.
  virtual std::vector<landing::Frame> take_frames() { return {}; }
  virtual void stop_frames() {}

  // The text of the last failure to connect or to read, if any.
  std::optional<std::string> last_error() const;

 protected:
  void set_last_error(std::optional<std::string> text);

 private:
  mutable std::mutex error_lock_;
  std::optional<std::string> last_error_;
};

// The simulator through SimConnect. Detached at construction; `connect` attaches it when the
// simulator answers, `disconnect` and a failed `read` detach it. It never retries by itself.
class SimConnectSource : public SimSource {
 public:
  explicit SimConnectSource(std::shared_ptr<platform::SimConnectLink> link);
  ~SimConnectSource() override;

  bool connected() override;
  bool connect() override;
  // Safe from any thread: a read in progress is cut short first and returns nothing.
  void disconnect(std::string_view reason = "closed") override;
  std::optional<Sample> read() override;
  VerticalSpeedReading read_vertical_speed() override;
  std::vector<platform::SimEvent> take_events() override;
  std::optional<std::uint32_t> simulator_version() const override;
  bool start_frames() override;
  std::vector<landing::Frame> take_frames() override;
  void stop_frames() override;

 private:
  std::optional<int> vertical_speed_fpm();
  std::optional<int> height_above_ground_ft();
  std::optional<bool> slew_active();
  std::pair<std::optional<int>, std::optional<int>> engine_states();
  void drop();

  std::shared_ptr<platform::SimConnectLink> link_;
  // Held for the whole of every operation; a read never overlaps a close.
  std::mutex operation_lock_;
  std::unique_ptr<platform::SimConnection> connection_;
  std::unique_ptr<platform::SimVariables> variables_;
  std::atomic<bool> attached_{false};
  // Lets `disconnect` reach the open connection while a read holds the operation lock.
  std::mutex interrupt_lock_;
  platform::SimConnection* interrupt_target_ = nullptr;
  std::atomic<int> closing_{0};
  std::atomic<std::uint32_t> version_{0};  // 0 until the simulator said
  // The simulator's clock at the connection's first frame: frames count from it.
  std::optional<double> frame_clock_origin_s_;
};

// A scripted source: replays the given samples through the same operations. It never touches
// SimConnect and never logs.
class FakeSimSource : public SimSource {
 public:
  // Events the simulator reports just before the sample at an index is read.
  using ScriptedEvents = std::map<std::size_t, std::vector<platform::SimEvent>>;

  explicit FakeSimSource(std::vector<Sample> samples, bool available = true,
                         ScriptedEvents events = {});

  bool connected() override;
  // Succeeds when `available`; otherwise sets last_error to "MSFS not running". A successful
  // connect leaves last_error as it was.
  bool connect() override;
  void disconnect(std::string_view reason = "closed") override;
  // The next sample, or nothing when disconnected or when all have been replayed (running out
  // leaves the source connected).
  std::optional<Sample> read() override;
  // The values of the sample the next read returns (of the last one once all are replayed).
  VerticalSpeedReading read_vertical_speed() override;

  // The events scripted before the samples read since the last call.
  std::vector<platform::SimEvent> take_events() override;

  // The position of the next sample to replay.
  std::size_t index() const;

 private:
  mutable std::mutex lock_;
  const std::vector<Sample> samples_;
  const bool available_;
  const ScriptedEvents events_;
  std::vector<platform::SimEvent> reported_;
  std::size_t index_ = 0;
  bool up_ = false;
};

}  // namespace corvane_skyloom::sim
