// The client of the Corvane service: pairing, heartbeat, active-flight poll and telemetry upload,
// each one classified HTTP exchange, plus the trail of the latest request for diagnostics.
//
//   SkyloomApi api("FLIGHT-PC", "", services.transport);
//   std::string token = api.pair("abc-123");
//   if (auto flight = api.heartbeat(token, true, false, "connected", std::nullopt)) ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_skyloom/address.h"
#include "corvane_skyloom/config.h"
#include "corvane_skyloom/platform/http_transport.h"
#include "corvane_skyloom/sim.h"

namespace corvane_skyloom {

// The time-outs of every exchange with the service.
inline constexpr platform::HttpTimeouts SERVICE_TIMEOUTS{
    config::CONNECT_TIMEOUT_S, config::READ_TIMEOUT_S, config::EXCHANGE_DEADLINE_S};

// The service refused the device token (HTTP 401).
class AuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service asked the client to slow down (HTTP 429). The message is always "rate_limited".
class RateLimited : public std::runtime_error {
 public:
  explicit RateLimited(std::int64_t retry_ms)
      : std::runtime_error("rate_limited"), retry_after_ms(retry_ms) {}
  std::int64_t retry_after_ms;
};

// No usable answer: time-out, network failure, redirect, server error or a non-JSON answer.
class ApiUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's active flight as the service reports it.
struct ActiveFlight {
  std::string id;
  std::optional<std::string> dep_icao;
  std::optional<std::string> arr_icao;
  std::optional<std::string> aircraft_type;
  std::optional<std::string> airline;
  std::optional<std::string> registration;
  std::optional<std::string> callsign;
  std::optional<std::string> status;

  // "CRVN-" and the first five characters of the id without hyphens, upper-cased.
  std::string short_id() const;
  // "EGLL → LFPG", with "????" for a missing code.
  std::string route() const;

  bool operator==(const ActiveFlight&) const = default;
};

// What the service said about the status of an upload.
enum class TelemetryStatus { accepted, no_active_flight, flight_mismatch, other };

// The service's answer to an upload.
struct TelemetryAnswer {
  int http_status = 0;
  // From a "status" text; `other` for any other or no status.
  TelemetryStatus status = TelemetryStatus::other;
  // "status" and "error" as the program passes them on, "" when the service gave none (missing,
  // null, false, 0, "", [] or {}).
  std::string status_text;
  std::string error;
  bool flight_completed = false;
  // A numeric "landing_rate_fpm", and its text as the service wrote it (-142 stays -142).
  std::optional<double> landing_rate_fpm;
  std::string landing_rate_text;
  // A "landing_rate_fpm" that was there but not a number, as text.
  std::optional<std::string> unreadable_landing_rate;

  // "{http status} {status or unknown}" and " ({error})" when there is one: "400 unknown (bad
  // batch)".
  std::string summary() const;

  bool operator==(const TelemetryAnswer&) const = default;
};

class SkyloomApi {
 public:
  using Trail = std::map<std::string, std::string>;

  // `base` empty: the configured address. Makes no network call. Throws std::invalid_argument
  // without a transport.
  SkyloomApi(std::string device_name, std::string base,
             std::shared_ptr<platform::HttpTransport> transport);

  // Exchanges a pairing code for the device token, returned exactly as received.
  std::string pair(std::string_view code);
  std::optional<ActiveFlight> heartbeat(const std::string& token, bool sim_connected,
                                        bool streaming, const std::string& status,
                                        const std::optional<std::string>& error);
  std::optional<ActiveFlight> active_flight(const std::string& token);
  // Uploads the samples in order; every answer that is not thrown counts as delivered. Only a
  // connected simulator gives samples, so the batch always says it is connected.
  TelemetryAnswer send_telemetry(const std::string& token, const std::vector<sim::Sample>& samples);

  // Forgets the kept-alive connections to the service (they did not survive the PC's sleep).
  void drop_connections();

  // A copy of the trail of the latest request ("endpoint", "started", "status", "failure").
  Trail last_request() const;
  const std::string& device_name() const { return device_name_; }
  const std::string& base() const { return base_; }

  // Answers are bounded in shape before any tree is built (service_wire.h): a deeper nesting
  // would exhaust a thread's stack wherever values are turned back into text, and a wider one
  // costs time that grows with the square of its keys.
  inline static constexpr int MAX_ANSWER_DEPTH = 64;
  inline static constexpr std::size_t MAX_ANSWER_VALUES = 10000;

  // The host named by a redirect's Location value ("" when there is none).
  static std::string redirect_host(std::string_view location);

 private:
  std::string url(std::string_view path) const;
  void trail(std::initializer_list<std::pair<std::string_view, std::string>> updates);
  // The parsed answer of one exchange and its HTTP status.
  struct Answer;
  // Whether the service may receive the request twice (see platform::HttpRequest::repeatable).
  enum class Repeat { safe, never };
  Answer request(std::string_view method, std::string_view path, const std::string* token,
                 platform::HttpHeaders headers, std::optional<std::string> body, Repeat repeat,
                 std::optional<double> deadline_s = std::nullopt);
  static std::string now();

  std::string device_name_;
  std::string base_;
  std::shared_ptr<platform::HttpTransport> transport_;
  mutable std::mutex trail_lock_;
  Trail last_request_;
};

}  // namespace corvane_skyloom
