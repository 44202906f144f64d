// A small Corvane-compatible service for development, demos and tests: pairing codes, device
// tokens, one active flight per user, telemetry with touchdown detection, and control endpoints
// that inject faults and show what arrived. The HTTP front (http_front.h) only moves requests in
// and answers out; everything the service decides is here, behind one lock.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace skyloom_devserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;  // without the query
  Headers headers;
  std::string body;
  long long connection = -1;  // the HTTP front's number for the connection it came on; -1: none
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  Headers headers;
  std::string body;
  int delay_ms = 0;   // the front waits this long before answering
  bool drop = false;  // the front breaks the connection instead of answering
};

inline constexpr double PAIRING_CODE_LIFETIME_S = 600.0;

// The HTTP front's connections as the control endpoints see them. The front keeps them alive as
// production front ends do; a test can count them and drop them.
class ConnectionControl {
 public:
  struct Counts {
    long long accepted = 0;          // connections that carried a service request
    long long open = 0;              // of those, still open
    long long unanswered = 0;        // requests cut, unanswered, with their dropped connection
    long long at_request_limit = 0;  // connections closed after their last allowed request
  };
  enum class Drop {
    // Every open connection is cut with a reset as soon as its next request has arrived,
    // unanswered and unseen by the service: the request a client sends just as the server gives
    // the connection up.
    next_request,
    // Every idle connection is closed at once, as an idle reaper or a restart does; a busy one
    // after its answer.
    now,
  };
  virtual ~ConnectionControl() = default;
  virtual Counts counts() const = 0;
  // Drops every open connection but `except` (the one asking); returns how many.
  virtual long long drop(Drop when, long long except) = 0;
};

class DevService {
 public:
  struct Options {
    bool auto_flight = false;                 // create a flight for the user after each pairing
    std::function<double()> clock = nullptr;  // monotonic seconds; the steady clock by default
    // Files served at /sky-loom/updates/NAME (the update feed, its signature, installers), read
    // afresh at every request so that a test can swap them; none when empty.
    std::string updates_folder;
  };

  DevService();
  explicit DevService(Options options);

  Response handle(const Request& request);

  // A fresh single-use code ("ABC-234") for `user`, valid for ten minutes.
  std::string issue_pairing_code(const std::string& user = "pilot");

  // The request's log line, tokens masked: "POST /api/public/skyloom/telemetry 200 crvn_dev_…1a2b".
  static std::string log_line(const Request& request, const Response& response);

  // The front whose connections the control endpoints count and drop; nullptr (the default) when
  // the service is driven directly.
  void set_connection_control(ConnectionControl* control);

 private:
  struct Fault {
    std::string kind;  // status, rate_limit, delay, redirect, non_json, unauthorized, drop
    int status = 503;
    nlohmann::json retry_after_ms = 1000;
    int delay_ms = 0;
    std::string location = "https://www.corvane.example/login";
    std::string path;    // applies to paths starting with this
    int remaining = 1;   // requests left, or -1 when bounded by time
    double until = 0.0;  // clock time the fault ends, when remaining is -1
  };
  struct Flight {
    nlohmann::ordered_json record;
    std::string user;
    bool active = true;
    bool airborne_seen = false;
    bool completed = false;
    std::optional<long long> landing_rate_fpm;
    std::vector<nlohmann::json> samples;
  };
  struct Device {
    std::string user;
    std::string name;
    bool revoked = false;
    std::string known_flight;  // the flight id last reported to this device
    nlohmann::json last_heartbeat;
  };
  struct Code {
    std::string user;
    double issued = 0.0;
    bool used = false;
  };

  double now() const;
  std::string issue_code_locked(const std::string& user);
  std::string random_text(std::string_view alphabet, int length);
  Response fault_answer(const Request& request, bool& passed_through);
  Response pair(const nlohmann::json& body);
  Response heartbeat(Device& device, const nlohmann::json& body);
  Response active_flight(Device& device);
  Response telemetry(Device& device, const nlohmann::json& body);
  Response control(const Request& request, const nlohmann::json& body);
  Response update_file(const Request& request);
  Flight& create_flight(const std::string& user, const nlohmann::json& fields);
  Flight* active_flight_of(const std::string& user);
  nlohmann::json flight_for_device(Device& device);
  void record(const Request& request);

  Options options_;
  std::mutex lock_;
  ConnectionControl* connections_ = nullptr;
  std::mt19937_64 random_;
  std::map<std::string, Code> codes_;
  std::map<std::string, Device> devices_;  // by token
  std::vector<Flight> flights_;
  std::deque<Fault> faults_;
  std::vector<nlohmann::json> received_;
};

}  // namespace skyloom_devserver
