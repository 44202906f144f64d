// The telemetry engine: one tick a second on its own worker thread. It keeps the simulator source
// attached, reports the program's health to the service, follows the user's active flight, captures
// the vertical-speed trace on final and uploads queued samples, publishing every change of its
// `Snapshot` to the interface.
//
//   SkyloomEngine engine(api, source, [token] { return token->get(); },
//                        [pump](const Snapshot& s) { pump->push(s); }, services.sleep);
//   engine.start();   // worker "skyloom-engine"
//   engine.stop();    // returns at once; the worker ends after its current tick
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/logbook.h"
#include "corvane_skyloom/sim_source.h"
#include "corvane_skyloom/telemetry_journal.h"

namespace corvane_skyloom {

enum class State {
  WAITING_FOR_MSFS,
  CONNECTING,
  MSFS_CONNECTED,
  STREAMING,
  CONNECTION_LOST,
  AUTH_ERROR
};

// What the status view and the diagnostics report show: "Waiting for MSFS", "Telemetry
// Streaming"...
std::string_view state_text(State state);

// The state dot's tone of each state.
enum class Tone { Amber, Blue, Green, Red };
struct ToneMap {
  constexpr Tone operator[](State state) const {
    switch (state) {
      case State::WAITING_FOR_MSFS:
        return Tone::Amber;
      case State::CONNECTING:
        return Tone::Blue;
      case State::MSFS_CONNECTED:
      case State::STREAMING:
        return Tone::Green;
      case State::CONNECTION_LOST:
      case State::AUTH_ERROR:
        return Tone::Red;
    }
    return Tone::Amber;
  }
};
inline constexpr ToneMap TONE{};

// The word the heartbeat reports for a state: "connecting", "connected", "streaming", "lost",
// "error".
std::string_view status_for(State state);

// Whether a completed flight's landing was verified: the service sent a landing rate that is a
// finite number. A completion without one is reported as such, never as a verified landing.
bool landing_verified(const std::optional<double>& landing_rate_fpm);

// The engine's published record. Every publication hands out a complete copy.
struct Snapshot {
  State state = State::WAITING_FOR_MSFS;
  bool sim_connected = false;
  bool api_ok = true;
  std::string message;
  std::optional<ActiveFlight> flight;
  // The latest reading, with the trace it was uploaded with; absent until the first read.
  std::optional<sim::Sample> last_sample;
  std::int64_t packets_sent = 0;
  std::int64_t samples_sent = 0;
  std::optional<std::string> completed_flight;
  std::optional<double> landing_rate_fpm;
  bool authenticated = false;
  std::optional<std::string> last_telemetry_at;
  std::optional<std::string> last_server_response;
  std::optional<std::string> last_api_error;
  std::optional<std::string> sim_error;
  // The descent trace of the sample that completed `completed_flight` (its first sample on the
  // ground, oldest value first), for drawing the touchdown; cleared with `completed_flight`.
  // Absent when that sample carried none. Shown nowhere else.
  std::optional<std::vector<int>> touchdown_trace;
  // How long that trace's values span when the simulator's frames timed them all (this run
  // attached it to its sample); absent otherwise.
  std::optional<double> touchdown_trace_span_s;
  // What is wrong with the telemetry journal (`TelemetryJournal::problem`): it cannot be
  // written, and queued samples wait in memory only, or the file found at the start could not be
  // used and was kept aside. Shown in the diagnostics report.
  std::optional<std::string> journal_problem;
  // The attached simulator's major version (11 MSFS 2020, 12 MSFS 2024), copied with `sim_error`;
  // absent until the simulator said. Shown in the diagnostics report.
  std::optional<std::uint32_t> simulator_version;
  // The simulator is sending every frame: the aircraft is landing and its report is on the way.
  bool landing_frames = false;
  // The last landing's report and chart frames, as the logbook keeps it, with the rate the
  // service verified once it did; absent until the first landing.
  std::optional<logbook::Entry> landing;
  // The display id of the flight that was active when that landing began; empty: none was.
  std::string landing_flight;

  bool operator==(const Snapshot&) const = default;
};

// The landing of the flight the snapshot reports completed, when it holds that flight's.
const logbook::Entry* completed_landing(const Snapshot& snapshot);

class SkyloomEngine {
 public:
  using TokenProvider = std::function<std::optional<std::string>()>;
  using ChangeCallback = std::function<void(const Snapshot&)>;
  using Sleep = std::function<void(double seconds)>;
  using Clock = std::function<double()>;
  // A landing, as the logbook keeps it, and the simulator's frames it was made from (from 250 ft
  // above the ground to the roll-out); no frames when the landing is told again because the
  // service verified it after it was first told.
  using LandingListener =
      std::function<void(const logbook::Entry& landing, std::span<const landing::Frame> frames)>;

  inline static constexpr std::size_t TRACE_LENGTH = sim::MAX_TRACE_VALUES;
  inline static constexpr std::size_t BATCH_SIZE = 60;
  inline static constexpr std::size_t QUEUE_CAP_AFTER_NETWORK_FAILURE = 600;
  inline static constexpr double MIN_BACKOFF_S = 0.5;
  // The longest a rate limit holds uploads back, whatever the service asks: a faulty answer must
  // not stop them for the rest of the run.
  inline static constexpr double MAX_BACKOFF_S = 3600.0;
  inline static constexpr int CAPTURE_CEILING_ft = 3000;
  // How often queued samples are put on the disk; a sample carrying the touchdown trace goes at
  // once, and so does everything when the engine stops.
  inline static constexpr double JOURNAL_FLUSH_INTERVAL_S = 5.0;

  // Shares ownership of the client and the source with the worker, so a worker that is still
  // inside a network call when the engine is destroyed (the program is exiting) only ever touches
  // objects it keeps alive itself. The destructor does not wait for it. `sleep` pauses the worker
  // (the platform's precise sleep in the program; required: std::invalid_argument without it);
  // `clock` is a monotonic clock in seconds, the steady clock when none is given.
  SkyloomEngine(std::shared_ptr<SkyloomApi> api, std::shared_ptr<sim::SimSource> sim,
                TokenProvider token_provider, ChangeCallback on_change, Sleep sleep,
                Clock clock = {});
  ~SkyloomEngine();
  SkyloomEngine(const SkyloomEngine&) = delete;
  SkyloomEngine& operator=(const SkyloomEngine&) = delete;

  // Keeps queued samples in `journal` as well. Samples of an earlier run in it go out once the
  // service names their flight; until the service can be reached, readings are recorded for the
  // flight the earlier run was recording for and share that fate. Call before the first start or
  // tick.
  void use_journal(std::shared_ptr<TelemetryJournal> journal);
  // Tells `listener`, on the worker's thread, every landing once the aircraft has rolled out, and
  // again when the service verifies it later. Call before the first start or tick.
  void on_landing(LandingListener listener);
  // Starts the worker unless one is running. A worker that is only finishing after a stop is left
  // to end by itself; it never ticks again, and ticks never overlap.
  void start();
  // Sets the stop flag, puts the journal on the disk and detaches the simulator source from the
  // calling thread. Returns without waiting for the worker.
  void stop();
  // One iteration. Call it directly only while no worker runs.
  void tick();
  // The PC woke from sleep: the kept-alive connections are dropped at once and the next tick sends
  // a heartbeat whenever the last one went. From any thread.
  void resumed_from_sleep();
  // A complete copy of the current record, from any thread.
  Snapshot snapshot() const;
  // Samples waiting for upload, in memory and in the journal.
  std::size_t pending_count() const;

 private:
  struct Core;
  struct Worker;
  static void run(std::shared_ptr<Core> core, std::shared_ptr<Worker> worker);

  std::shared_ptr<Core> core_;
  mutable std::mutex control_lock_;
  std::shared_ptr<Worker> worker_;
  std::vector<std::shared_ptr<Worker>> finishing_;
};

}  // namespace corvane_skyloom
