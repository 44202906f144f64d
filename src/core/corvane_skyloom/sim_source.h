// What the engine reads samples from: a simulator source, the real one (`SimConnectSource`,
// simconnect_source.h) or, in tests, one that replays scripted samples.
//
//   if (source.connect()) {
//     if (auto sample = source.read()) queue.push_back(*sample);
//   }
//   source.disconnect("app shutdown");
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_skyloom/landing_frame.h"
#include "corvane_skyloom/platform/simconnect_link.h"
#include "corvane_skyloom/sim.h"

namespace corvane_skyloom::sim {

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

}  // namespace corvane_skyloom::sim
