// A SimConnect link that flies a recording (tools/simreplay) on a clock the test controls, the way
// SimReplay serves it to the Windows program: values blended between rows, readings younger than
// the refresh period answered again, a variable the recording lacks refused, the simulator's
// events delivered as their rows begin, the "Sim" state answered at connect and requests of every
// frame answered at REPLAY_FRAMES_PER_S, one frame per frame time the flight passed. The real
// SimConnectSource runs on top of it, so the whole chain from the simulator's variables to the
// uploaded trace is the program's own.
//
//   double now = 0.0;
//   auto link = std::make_shared<ReplayLink>(*Recording::parse(text), [&] { return now; });
//   auto source = std::make_shared<SimConnectSource>(link);
#pragma once

#include <functional>
#include <memory>

#include "corvane_skyloom/platform/simconnect_link.h"
#include "corvane_skyloom/simconnect_source.h"
#include "recording.h"

namespace skyloom_test {

// The replayed simulator's frame rate, as SimReplay's default.
inline constexpr double REPLAY_FRAMES_PER_S = simreplay::DEFAULT_FRAMES_PER_S;

class ReplayLink final : public corvane_skyloom::platform::SimConnectLink {
 public:
  // The replay's flight time is `clock()` minus its value at the first open, plus `start_s`.
  ReplayLink(simreplay::Recording recording, std::function<double()> clock, double start_s = 0.0);
  std::unique_ptr<corvane_skyloom::platform::SimConnection> open() override;

  // The flight time now (the start before the first open).
  double flight_time() const;

 private:
  std::shared_ptr<const simreplay::Recording> recording_;
  std::function<double()> clock_;
  double start_s_;
  std::optional<double> opened_at_;
};

}  // namespace skyloom_test
