// The client of the Corvane service: pairing, heartbeat, active-flight poll and telemetry upload,
// each one classified HTTP exchange, plus the trail of the latest request for diagnostics.
//
//   SkyloomApi api("FLIGHT-PC");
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

#include <nlohmann/json.hpp>

#include "corvane_skyloom/address.h"
#include "corvane_skyloom/platform/http_transport.h"

namespace corvane_skyloom {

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

  // From an "active_flight" object; throws nlohmann::json::exception when it is not an object or
  // a field has an unexpected type.
  static ActiveFlight from_json(const nlohmann::ordered_json& value);

  // "CRVN-" and the first five characters of the id without hyphens, upper-cased.
  std::string short_id() const;
  // "EGLL → LFPG", with "????" for a missing code.
  std::string route() const;

  bool operator==(const ActiveFlight&) const = default;
};

class SkyloomApi {
 public:
  using Trail = std::map<std::string, std::string>;

  // `base` empty: the configured address. Makes no network call. Without a transport the
  // process's shared one is used.
  explicit SkyloomApi(std::string device_name, std::string base = "",
                      std::shared_ptr<platform::HttpTransport> transport = nullptr);

  // Exchanges a pairing code for the device token, returned exactly as received.
  std::string pair(std::string_view code);
  std::optional<ActiveFlight> heartbeat(const std::string& token, bool sim_connected,
                                        bool streaming, const std::string& status,
                                        const std::optional<std::string>& error);
  std::optional<ActiveFlight> active_flight(const std::string& token);
  // The service's answer, with "_http_status" added.
  nlohmann::ordered_json send_telemetry(const std::string& token,
                                        const std::vector<nlohmann::ordered_json>& samples,
                                        bool sim_connected);

  // Forgets the kept-alive connections to the service (they did not survive the PC's sleep).
  void drop_connections();

  // A copy of the trail of the latest request ("endpoint", "started", "status", "failure").
  Trail last_request() const;
  const std::string& device_name() const { return device_name_; }
  const std::string& base() const { return base_; }

  // Answers are bounded in shape before any tree is built: a deeper nesting would exhaust a
  // thread's stack wherever values are turned back into text, and a wider one costs time that
  // grows with the square of its keys.
  inline static constexpr int MAX_ANSWER_DEPTH = 64;
  inline static constexpr std::size_t MAX_ANSWER_VALUES = 10000;

  // Whether a body that parses as JSON stays within MAX_ANSWER_DEPTH levels and MAX_ANSWER_VALUES
  // values (objects, arrays and scalars, keys not counted). A body that is not JSON at all fits:
  // it is refused as such elsewhere. Builds nothing and reads the body once.
  static bool fits_answer_bounds(std::string_view body);
  // The answer body as an object: objects as they are, other JSON values as {"data": value},
  // empty or invalid bodies, and bodies beyond the bounds above, as {}.
  static nlohmann::ordered_json safe_json(std::string_view body);
  // The host named by a redirect's Location value ("" when there is none).
  static std::string redirect_host(std::string_view location);
  // The retry time of a 429 answer in milliseconds. Throws std::invalid_argument for a value that
  // is neither a number nor decimal text.
  static std::int64_t retry_after_ms(const nlohmann::ordered_json& answer);

 private:
  std::string url(std::string_view path) const;
  void trail(std::initializer_list<std::pair<std::string_view, std::string>> updates);
  // Whether the service may receive the request twice (see platform::HttpRequest::repeatable).
  enum class Repeat { safe, never };
  nlohmann::ordered_json request(std::string_view method, std::string_view path,
                                 const std::string* token, platform::HttpHeaders headers,
                                 const nlohmann::ordered_json* json, Repeat repeat,
                                 std::optional<double> deadline_s = std::nullopt);
  static std::string now();

  std::string device_name_;
  std::string base_;
  std::shared_ptr<platform::HttpTransport> transport_;
  mutable std::mutex trail_lock_;
  Trail last_request_;
};

}  // namespace corvane_skyloom
