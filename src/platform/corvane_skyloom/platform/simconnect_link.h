// The SimConnect link: the four operations the simulator source needs from Microsoft Flight
// Simulator's client interface, behind a small interface so that the source runs against fakes.
//
//   auto link = platform::make_simconnect_link(log);
//   std::unique_ptr<SimConnection> connection = link->open();   // throws SimConnectError
//   auto variables = connection->request_variables(SIM_REFRESH_PERIOD_MS);
//   SimValue altitude = variables->get("PLANE_ALTITUDE");       // throws SimConnectError
//   connection->close();
//
// Variables are asked for by the program's names (PLANE_ALTITUDE, ENG_COMBUSTION:2, TITLE, ...)
// and arrive in the units the program works in (feet, knots, feet per second, radians, degrees,
// booleans and counts as numbers, the title as text).
//
// Windows loads SimConnect.dll at run time; elsewhere opening always fails with
// "SimConnect is available only on Windows".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_skyloom/platform/log_sink.h"

namespace corvane_skyloom::platform {

// A failure of the link; what() is the text shown to the user and written to the log.
class SimConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by a get that was cut short by `SimConnection::interrupt`.
class SimConnectInterrupted : public SimConnectError {
 public:
  SimConnectInterrupted() : SimConnectError("SimConnect request interrupted") {}
};

// One reading: no value, a number, or text (the raw bytes the simulator sent, which need not be
// valid UTF-8).
using SimValue = std::variant<std::monostate, double, std::string>;

// What the simulator says about its own state, as the link subscribes to it.
enum class SimEventKind {
  sim,               // data 1 while the user is in control of the aircraft, 0 in menus or loading
                     // (the "Sim" event, and the answer to the "Sim" state request at connect)
  pause_ex1,         // data: pause flags (PAUSE_FULL, PAUSE_ACTIVE, PAUSE_SIMULATOR), 0 running
  sim_start,         // a flight starts running
  sim_stop,          // a flight stops running (a reset sends stop, start, stop, start)
  flight_loaded,     // a flight file was loaded
  crashed,           // the user's aircraft crashed
  crash_reset,       // the crash screen is over
  position_changed,  // the aircraft was moved: teleport, end of slew, reset
};

inline constexpr std::uint32_t PAUSE_FULL = 1;
inline constexpr std::uint32_t PAUSE_ACTIVE = 4;
inline constexpr std::uint32_t PAUSE_SIMULATOR = 8;

struct SimEvent {
  SimEventKind kind = SimEventKind::sim;
  std::uint32_t data = 0;

  bool operator==(const SimEvent&) const = default;
};

// Readings of simulation variables through one open connection. A variable whose last reading is
// younger than the refresh period is answered from that reading; an older one is fetched again.
// Not thread-safe: one thread at a time.
class SimVariables {
 public:
  virtual ~SimVariables() = default;
  // The variable's current value. Throws SimConnectError when it cannot be had (an unknown name,
  // the simulator refused it, quit or stopped answering).
  virtual SimValue get(std::string_view name) = 0;

  // Asks for the numbers of `names` (the program's names, as for `get`) on every simulator frame
  // from now on, until `stop_frames` or the object goes; a second watch replaces the first.
  // Throws SimConnectError when the request cannot be sent; a variable the simulator refuses
  // means no frames arrive at all. A link without frames throws.
  virtual void watch_frames(std::span<const std::string_view> names) {
    (void)names;
    throw SimConnectError("this SimConnect link does not deliver frames");
  }
  // The frames that arrived since the last call, oldest first, one number per watched name, in
  // their order. Never waits: frames arrive while variables are read, or here. At most
  // MAX_KEPT_FRAMES wait; older ones give way. Same thread as `get`.
  virtual std::vector<std::vector<double>> take_frames() { return {}; }
  // No more frames; harmless when none were asked for.
  virtual void stop_frames() {}
};

// Frames kept for a reader that does not take them: 20 s at 60 frames a second.
inline constexpr std::size_t MAX_KEPT_FRAMES = 1200;

// An open connection to the simulator.
class SimConnection {
 public:
  virtual ~SimConnection() = default;
  // The request object; it stays bound to this connection and must be dropped before it.
  virtual std::unique_ptr<SimVariables> request_variables(std::chrono::milliseconds refresh) = 0;
  // Makes a get that is waiting for the simulator, and every later one, fail at once with
  // SimConnectInterrupted. The one operation that may be called from another thread.
  virtual void interrupt() noexcept = 0;
  // Closes the connection; may throw SimConnectError. Closing twice is harmless.
  virtual void close() = 0;
  // What the simulator reported about its own state since the last call, oldest first. Reports
  // arrive while variables are read; a link that has none gives nothing. Same thread as `get`.
  virtual std::vector<SimEvent> take_events() { return {}; }
  // The simulator's major version from its open message (11 MSFS 2020, 12 MSFS 2024), once it
  // arrived. Same thread as `get`.
  virtual std::optional<std::uint32_t> simulator_version() const { return std::nullopt; }
};

// The facility: opens connections to the simulator running on this PC. Thread-safe.
class SimConnectLink {
 public:
  virtual ~SimConnectLink() = default;
  // Throws SimConnectError with a text that tells the cases apart: the library missing or not
  // loadable, the simulator not running, anything else.
  virtual std::unique_ptr<SimConnection> open() = 0;
};

// The folders searched for SimConnect.dll, in order: the executable's folder, then
// "%MSFS2024_SDK%\SimConnect SDK\lib" and "%MSFS_SDK%\SimConnect SDK\lib" when those are set,
// then the SDKs' default folders. Empty where SimConnect does not exist.
std::vector<std::filesystem::path> simconnect_search_folders();

// The platform's link, searching simconnect_search_folders() at each open until a library loads.
// It logs the library it uses and each one it refuses to `log`, which must outlive it.
std::shared_ptr<SimConnectLink> make_simconnect_link(LogSink& log);
// The same, searching only `folders` (tests point it at their own copies).
std::shared_ptr<SimConnectLink> make_simconnect_link(LogSink& log,
                                                     std::vector<std::filesystem::path> folders);

}  // namespace corvane_skyloom::platform
