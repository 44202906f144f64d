// The simulator through SimConnect: each reading asked of the simulator's variables and held to
// the bounds of a `Sample`.
//
//   SimConnectSource source(services.simconnect);
//   if (source.connect()) { auto sample = source.read(); }
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_skyloom/platform/simconnect_link.h"
#include "corvane_skyloom/sim_source.h"

namespace corvane_skyloom::sim {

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

}  // namespace corvane_skyloom::sim
