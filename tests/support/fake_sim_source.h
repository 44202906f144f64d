// A scripted simulator source for tests: replays the given samples, and the events scripted before
// them, through the operations the engine uses.
//
//   auto source = std::make_shared<sim::FakeSimSource>(samples);
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane_skyloom/sim_source.h"

namespace corvane_skyloom::sim {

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
