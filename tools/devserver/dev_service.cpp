/*
 * Answers requests for a development server, keeping pairing codes, devices, flights, injected
 * faults and received requests in memory. handle() splits them by path: control requests change or
 * report that state, while update and API requests are recorded and offered to the fault queue
 * before their real work. A client first trades a pairing code for a device token, then learns its
 * flight from a heartbeat or active-flight request, and only then has telemetry accepted. The
 * state is shared under lock_, which handle() takes before calling the helpers that use it.
 */
#include "dev_service.h"

#include <fstream>
#include <iterator>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "corvane_skyloom/logging_setup.h"

namespace skyloom_devserver {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using corvane_skyloom::logging_setup::DEVICE_TOKEN_PREFIX;

// Both prefixes end in a slash, so cutting off their length leaves just the endpoint or file name.
constexpr std::string_view API = "/api/public/skyloom/";
constexpr std::string_view UPDATES = "/sky-loom/updates/";

Response answer(int status, const json& body) {
  Response response;
  response.status = status;
  response.body = body.dump();
  return response;
}

Response error(int status, const std::string& text) {
  return answer(status, {{"error", text}});
}

// The name matches in any letter case and the first match wins. An absent header and an empty one
// both give an empty string.
std::string header(const Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    // The sizes must be compared first: std::equal gets no end for the second range and would read
    // past a shorter name.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return {};
}

// Gives an empty string for a missing header or another scheme. That finds no device, since pair()
// stores tokens that have a prefix and 32 digits.
std::string bearer(const Request& request) {
  const std::string value = header(request, "Authorization");
  return value.rfind("Bearer ", 0) == 0 ? value.substr(7) : std::string();
}

// Lets a typed code match its key in codes_, which holds upper case only: " abc-2de\n" becomes
// "ABC-2DE". Text of blanks alone becomes empty, because last is not used when first is npos.
std::string normalise_code(std::string code) {
  const auto first = code.find_first_not_of(" \t\r\n");
  const auto last = code.find_last_not_of(" \t\r\n");
  code = first == std::string::npos ? std::string() : code.substr(first, last - first + 1);
  for (char& c : code)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return code;
}

// Keeps the last four characters, enough to tell devices apart in logs and listings. A token of
// four characters or fewer shows no tail, as that would print it whole.
std::string mask(const std::string& token) {
  if (token.empty()) return "-";
  const std::string tail = token.size() > 4 ? token.substr(token.size() - 4) : std::string();
  return std::string(DEVICE_TOKEN_PREFIX) + "\u2026" + tail;
}

}  // namespace

DevService::DevService() : DevService(Options{}) {}

DevService::DevService(Options options)
    : options_(std::move(options)), random_(std::random_device{}()) {}

// Only the pointer is kept, so the object must stay alive until another pointer is set. With null,
// control() reports default counts and zero dropped connections.
void DevService::set_connection_control(ConnectionControl* control) {
  std::lock_guard guard(lock_);
  connections_ = control;
}

// Seconds as a double, from the configured clock if there is one. Code ages and fault windows both
// use it, so a test clock can expire either without waiting. Only differences between two readings
// have a meaning.
double DevService::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The distribution includes both ends, hence the -1; the alphabet must hold at least one character
// or the bound wraps around. Drawing changes random_, so callers hold lock_.
std::string DevService::random_text(std::string_view alphabet, int length) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (int i = 0; i < length; ++i)
    out += alphabet[pick(random_)];
  return out;
}

std::string DevService::issue_pairing_code(const std::string& user) {
  std::lock_guard guard(lock_);
  return issue_code_locked(user);
}

// Needs lock_ held, which is why control() calls this and not issue_pairing_code(). Used and
// expired codes stay in codes_ until a reset, so the loop does not hand them out again either.
std::string DevService::issue_code_locked(const std::string& user) {
  // No 0/O or 1/I: codes are read off a screen and typed.
  constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  do {
    code = random_text(alphabet, 3) + "-" + random_text(alphabet, 3);
  } while (codes_.count(code) != 0);
  codes_[code] = Code{user, now(), false};
  return code;
}

// Gives, for example, "POST /api/public/skyloom/heartbeat 200", then the masked token if one was
// sent and " after 500 ms" if the answer is delayed.
std::string DevService::log_line(const Request& request, const Response& response) {
  std::string line = request.method + " " + request.path + " " +
                     (response.drop ? std::string("dropped") : std::to_string(response.status));
  const std::string token = bearer(request);
  if (!token.empty()) line += " " + mask(token);
  if (response.delay_ms > 0) line += " after " + std::to_string(response.delay_ms) + " ms";
  return line;
}

Response DevService::update_file(const Request& request) {
  const std::string name = request.path.substr(UPDATES.size());
  // One plain file name: letters, digits, ".", "-" and "_", not starting with ".".
  const bool plain = !name.empty() && name.size() <= 128 && name.front() != '.' &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
                     });
  // Without an updates folder the whole route answers 404. Methods other than GET get the same
  // answer, not 405. As a plain name has no separator and no leading dot, it cannot point to a
  // parent or a subfolder.
  if (options_.updates_folder.empty() || !plain || request.method != "GET") {
    return error(404, "not found");
  }
  // Binary mode keeps the bytes as they are; text mode on Windows would translate line endings and
  // change the download.
  std::ifstream in(std::filesystem::path(options_.updates_folder) / name, std::ios::binary);
  if (!in) return error(404, "not found");
  Response response;
  response.content_type = name.ends_with(".json") ? "application/json" : "application/octet-stream";
  response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return response;
}

Response DevService::handle(const Request& request) {
  // With exceptions off, bad JSON gives a discarded value that each branch can turn into a 400. An
  // empty body counts as an empty object, so requests without a body pass that check.
  const json body =
      request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
  // Control requests are neither recorded nor offered to the faults, so a test can still clear a
  // fault that is failing all API requests.
  if (request.path.rfind("/control/", 0) == 0) {
    std::lock_guard guard(lock_);
    if (body.is_discarded()) return error(400, "invalid JSON body");
    return control(request, body);
  }

  // Update files need no token. A fault reaches them only if its path was set to match, as the
  // default path is the API prefix.
  if (request.path.rfind(UPDATES, 0) == 0) {
    std::lock_guard guard(lock_);
    record(request);
    bool passed_through = true;
    Response faulty = fault_answer(request, passed_through);
    if (!passed_through) return faulty;
    return update_file(request);
  }

  std::unique_lock guard(lock_);
  if (request.path.rfind(API, 0) != 0) return error(404, "not found");
  record(request);
  bool passed_through = true;
  Response faulty = fault_answer(request, passed_through);
  // The request ends here without touching codes or flights: a pairing code sent into a fault can
  // be used again on the retry.
  if (!passed_through) return faulty;

  // The lambda lets each check return early while every answer still passes the delay step below.
  // The order decides the status: bad JSON gives 400 before an unknown endpoint gives 404, then a
  // bad token 401, then a wrong method 405. Pairing comes before the token check because the
  // client has no token yet; a GET on "pair" falls through to 404.
  Response response = [&] {
    const std::string endpoint = request.path.substr(API.size());
    const bool post = request.method == "POST";
    if (body.is_discarded()) return error(400, "invalid JSON body");
    if (endpoint == "pair" && post) return pair(body);
    if (endpoint != "heartbeat" && endpoint != "active-flight" && endpoint != "telemetry") {
      return error(404, "not found");
    }
    const auto device = devices_.find(bearer(request));
    if (device == devices_.end() || device->second.revoked) {
      return error(401, "Device token is invalid or revoked");
    }
    if (endpoint == "heartbeat" && post) return heartbeat(device->second, body);
    if (endpoint == "active-flight" && request.method == "GET") {
      return active_flight(device->second);
    }
    if (endpoint == "telemetry" && post) return telemetry(device->second, body);
    return error(405, "method not allowed");
  }();
  // A delay fault lets the request take effect at once and only marks the answer; nothing sleeps
  // here while lock_ is held.
  response.delay_ms += faulty.delay_ms;
  return response;
}

// Applies the first live fault whose path is a prefix of the request's, in the order they were
// posted. passed_through stays true when none matches or the match is a delay; otherwise the
// returned response is the final answer.
Response DevService::fault_answer(const Request& request, bool& passed_through) {
  passed_through = true;
  const double t = now();
  while (!faults_.empty() && faults_.front().remaining == -1 && faults_.front().until <= t) {
    faults_.pop_front();
  }
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    Fault& fault = *it;
    // The loop above only drops expired faults from the front, so one waiting behind a counted
    // fault is skipped here.
    if (fault.remaining == -1 && fault.until <= t) continue;
    if (request.path.rfind(fault.path, 0) != 0) continue;
    // Copied because the next line may erase the entry that the reference points to.
    const Fault applied = fault;
    if (fault.remaining > 0 && --fault.remaining == 0) faults_.erase(it);
    Response response;
    passed_through = false;
    if (applied.kind == "delay") {
      passed_through = true;
      response.delay_ms = applied.delay_ms;
    } else if (applied.kind == "rate_limit") {
      response =
          answer(429, {{"error", "rate limited"}, {"retry_after_ms", applied.retry_after_ms}});
    } else if (applied.kind == "redirect") {
      response = answer(302, json::object());
      response.content_type = "text/html";
      response.body = "<a href=\"" + applied.location + "\">moved</a>";
      response.headers.emplace_back("Location", applied.location);
    } else if (applied.kind == "non_json") {
      // A fault posted without a status carries 503, which becomes 200 here: a page that looks
      // successful but is not JSON. Another status, such as 404, is kept.
      response.status = applied.status == 503 ? 200 : applied.status;
      response.content_type = "text/html";
      response.body = "<html><body>Service page</body></html>";
    } else if (applied.kind == "unauthorized") {
      response = error(401, "Device token is invalid or revoked");
    } else if (applied.kind == "drop") {
      response.drop = true;
    } else {
      response = error(applied.status, "injected fault");
    }
    return response;
  }
  return {};
}

Response DevService::pair(const json& body) {
  const auto code_value = body.find("pairing_code");
  if (code_value == body.end() || !code_value->is_string()) {
    return error(400, "pairing_code is required");
  }
  const auto code = codes_.find(normalise_code(code_value->get<std::string>()));
  if (code == codes_.end() || code->second.used ||
      now() - code->second.issued >= PAIRING_CODE_LIFETIME_S) {
    return error(401, "Pairing code is invalid or has expired");
  }
  // The code is marked and not erased, so it is refused from now on and cannot be issued again
  // before a reset.
  code->second.used = true;
  const std::string token = std::string(DEVICE_TOKEN_PREFIX) + random_text("0123456789abcdef", 32);
  Device device;
  device.user = code->second.user;
  device.name = body.value("device_name", "");
  devices_[token] = device;
  // Any flight the user already had becomes inactive, as create_flight() allows one active flight
  // per user.
  if (options_.auto_flight) create_flight(device.user, json::object());
  return answer(200, {{"device_token", token}, {"user", device.user}});
}

Response DevService::heartbeat(Device& device, const json& body) {
  device.last_heartbeat = body;
  return answer(200, {{"ok", true}, {"active_flight", flight_for_device(device)}});
}

Response DevService::active_flight(Device& device) {
  return answer(200, {{"active_flight", flight_for_device(device)}});
}

// Besides building the answer, this notes which flight the device has been told about; telemetry()
// refuses samples until that matches. Without an active flight the client gets a JSON null and the
// earlier note stays.
json DevService::flight_for_device(Device& device) {
  Flight* flight = active_flight_of(device.user);
  if (flight == nullptr) return nullptr;
  device.known_flight = flight->record["id"].get<std::string>();
  return json(flight->record);
}

Response DevService::telemetry(Device& device, const json& body) {
  const auto samples = body.find("samples");
  if (samples == body.end() || !samples->is_array()) {
    return error(400, "samples must be an array");
  }
  Flight* flight = active_flight_of(device.user);
  if (flight == nullptr) return answer(200, {{"status", "no_active_flight"}});
  const std::string id = flight->record["id"].get<std::string>();
  // A flight created or replaced since the device last asked ends here. None of the samples are
  // stored, and the client must ask for its flight again before resending.
  if (device.known_flight != id) {
    return answer(200, {{"status", "flight_mismatch"}, {"active_flight_id", id}});
  }
  json result = {{"status", "accepted"}, {"flight_id", id}};
  std::size_t accepted = 0;
  for (const auto& sample : *samples) {
    // Samples after the touchdown, or from the first one that is not an object, are left out, so
    // "accepted" can be lower than the number sent.
    if (!sample.is_object() || flight->completed) break;
    flight->samples.push_back(sample);
    ++accepted;
    const auto on_ground = sample.find("on_ground");
    if (on_ground == sample.end() || !on_ground->is_boolean()) continue;
    // Ground samples before take-off must not end the flight, so a touchdown counts only once an
    // airborne sample was seen, in this request or an earlier one.
    if (!on_ground->get<bool>()) {
      flight->airborne_seen = true;
    } else if (flight->airborne_seen) {
      // Touchdown: the rate is the mean of the last (up to) three values of the descent trace.
      flight->completed = true;
      // Later telemetry now gets "no_active_flight", while the flight stays in the list with its
      // samples.
      flight->active = false;
      const auto trace = sample.find("vs_airborne");
      std::vector<double> values;
      if (trace != sample.end() && trace->is_array()) {
        for (const auto& v : *trace) {
          if (v.is_number()) values.push_back(v.get<double>());
        }
      }
      if (!values.empty()) {
        // With a trace of -400, -600, -610, -626 the last three sum to -1836 and give -612. A
        // shorter trace uses what it has; an empty one leaves the rate unset.
        const std::size_t count = std::min<std::size_t>(3, values.size());
        double sum = 0.0;
        for (std::size_t i = values.size() - count; i < values.size(); ++i)
          sum += values[i];
        flight->landing_rate_fpm = std::llround(sum / static_cast<double>(count));
      }
    }
  }
  result["accepted"] = accepted;
  result["flight_completed"] = flight->completed;
  if (flight->landing_rate_fpm) result["landing_rate_fpm"] = *flight->landing_rate_fpm;
  return answer(200, result);
}

// Retires the user's earlier flights first, which keeps active_flight_of() unambiguous. Fields
// that are not given take the defaults below. The returned reference points into flights_, so use
// it before the list changes.
DevService::Flight& DevService::create_flight(const std::string& user, const json& fields) {
  for (auto& flight : flights_) {
    if (flight.user == user) flight.active = false;
  }
  constexpr std::string_view hex = "0123456789abcdef";
  const std::string id = random_text(hex, 8) + "-" + random_text(hex, 4) + "-4" +
                         random_text(hex, 3) + "-" + random_text(hex, 4) + "-" +
                         random_text(hex, 12);
  Flight flight;
  flight.user = user;
  flight.record = {{"id", fields.value("id", id)},
                   {"dep_icao", fields.value("dep_icao", "EGLL")},
                   {"arr_icao", fields.value("arr_icao", "LFPG")},
                   {"aircraft_type", fields.value("aircraft_type", "A320")},
                   {"airline", fields.value("airline", "Corvane Air")},
                   {"registration", fields.value("registration", "G-CRVN")},
                   {"callsign", fields.value("callsign", "CRV123")},
                   {"status", "active"}};
  flights_.push_back(std::move(flight));
  return flights_.back();
}

DevService::Flight* DevService::active_flight_of(const std::string& user) {
  for (auto& flight : flights_) {
    if (flight.user == user && flight.active) return &flight;
  }
  return nullptr;
}

// Leaves out the authorization header, so tokens sent there do not show up in the "received"
// listing. A body that does not parse is kept as text, which makes an empty body an empty string.
void DevService::record(const Request& request) {
  json headers = json::object();
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "authorization") {
      headers[name] = value;
    }
  }
  json body = json::parse(request.body, nullptr, false);
  received_.push_back({{"method", request.method},
                       {"path", request.path},
                       {"headers", headers},
                       {"body", body.is_discarded() ? json(request.body) : body}});
}

Response DevService::control(const Request& request, const json& body) {
  const std::string what = request.path.substr(std::string_view("/control/").size());
  const std::string& method = request.method;
  if (what == "pairing-code" && method == "POST") {
    const std::string code = issue_code_locked(body.value("user", "pilot"));
    return answer(200, {{"pairing_code", code},
                        {"user", body.value("user", "pilot")},
                        {"expires_in_s", PAIRING_CODE_LIFETIME_S}});
  }
  if (what == "flights" && method == "POST") {
    const Flight& flight = create_flight(body.value("user", "pilot"), body);
    return answer(200, {{"flight", json(flight.record)}});
  }
  if (what == "flights" && method == "DELETE") {
    for (auto& flight : flights_)
      flight.active = false;
    return answer(200, {{"cleared", true}});
  }
  if (what == "flights" && method == "GET") {
    json list = json::array();
    for (const auto& flight : flights_) {
      json entry = json(flight.record);
      entry["user"] = flight.user;
      // Completed is tested first because a completed flight is inactive too. "cleared" also
      // covers flights replaced by a newer one.
      entry["state"] = flight.completed ? "completed" : (flight.active ? "active" : "cleared");
      entry["samples"] = flight.samples;
      entry["landing_rate_fpm"] =
          flight.landing_rate_fpm ? json(*flight.landing_rate_fpm) : json(nullptr);
      list.push_back(entry);
    }
    return answer(200, {{"flights", list}});
  }
  if (what == "faults" && method == "POST") {
    Fault fault;
    fault.kind = body.value("kind", "status");
    fault.status = body.value("status", 503);
    if (body.contains("retry_after_ms")) fault.retry_after_ms = body["retry_after_ms"];
    fault.delay_ms = body.value("delay_ms", 0);
    fault.location = body.value("location", fault.location);
    fault.path = body.value("path", std::string(API));
    // A duration takes precedence over a count; -1 marks the fault as timed for fault_answer().
    if (body.contains("for_s")) {
      fault.remaining = -1;
      fault.until = now() + body.value("for_s", 0.0);
    } else {
      // At least 1: fault_answer() only counts down from above zero, so a fault starting at 0
      // would never be used up.
      fault.remaining = std::max(1, body.value("count", 1));
    }
    faults_.push_back(fault);
    return answer(200, {{"faults", faults_.size()}});
  }
  if (what == "faults" && method == "DELETE") {
    faults_.clear();
    return answer(200, {{"faults", 0}});
  }
  if (what == "revoke" && method == "POST") {
    const std::string token = body.value("token", "");
    int revoked = 0;
    for (auto& [key, device] : devices_) {
      // Without a token in the body, each device is revoked. Revoked devices stay in the list, and
      // the count includes those revoked before.
      if (token.empty() || key == token) {
        device.revoked = true;
        ++revoked;
      }
    }
    return answer(200, {{"revoked", revoked}});
  }
  if (what == "received" && method == "GET") {
    json devices = json::array();
    for (const auto& [key, device] : devices_) {
      devices.push_back({{"token", mask(key)},
                         {"user", device.user},
                         {"device_name", device.name},
                         {"revoked", device.revoked},
                         {"last_heartbeat", device.last_heartbeat}});
    }
    const ConnectionControl::Counts counts =
        connections_ != nullptr ? connections_->counts() : ConnectionControl::Counts{};
    return answer(200, {{"requests", received_},
                        {"devices", devices},
                        {"connections",
                         {{"accepted", counts.accepted},
                          {"open", counts.open},
                          {"unanswered", counts.unanswered},
                          {"at_request_limit", counts.at_request_limit}}}});
  }
  if (what == "drop-connections" && method == "POST") {
    const std::string when = body.value("when", "next_request");
    if (when != "next_request" && when != "now") {
      return error(400, "\"when\" is \"next_request\" or \"now\"");
    }
    // Called with lock_ held, so drop() must not wait for another request to get through handle().
    const long long dropped =
        connections_ == nullptr
            ? 0
            : connections_->drop(when == "now" ? ConnectionControl::Drop::now
                                               : ConnectionControl::Drop::next_request,
                                 request.connection);
    return answer(200, {{"dropped", dropped}, {"when", when}});
  }
  // Paired clients lose their tokens too and get 401 until they pair with a new code. The options
  // and the connection control stay.
  if (what == "reset" && method == "POST") {
    codes_.clear();
    devices_.clear();
    flights_.clear();
    faults_.clear();
    received_.clear();
    return answer(200, {{"reset", true}});
  }
  return error(404, "not found");
}

}  // namespace skyloom_devserver
