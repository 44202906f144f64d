/*
 * Turns each call of the service client into one HTTP exchange and sorts the outcome into a parsed
 * answer or a thrown error. The public methods build a JSON body, pass it to request() and read
 * what comes back through the wire helpers. request() throws AuthError, RateLimited or
 * ApiUnavailable, so a caller only ever sees an answer below 300 or a 4xx other than 401 and 429.
 * On the way it writes the trail, which a lock guards because another thread may copy it during an
 * exchange.
 */
#include "corvane_skyloom/api.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <variant>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/service_wire.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom {

namespace {

using wire::is_set;
using wire::json;
using wire::service_text;

// Each path starts with a slash, because url() joins it to a base whose trailing slashes the
// constructor has removed.
constexpr std::string_view PAIR_PATH = "/api/public/skyloom/pair";
constexpr std::string_view HEARTBEAT_PATH = "/api/public/skyloom/heartbeat";
constexpr std::string_view ACTIVE_FLIGHT_PATH = "/api/public/skyloom/active-flight";
constexpr std::string_view TELEMETRY_PATH = "/api/public/skyloom/telemetry";
// Made afresh for each request, not kept in a static: a worker that the program does not wait for
// may still be sending while a process that returns from main destroys its statics.
platform::HttpHeaders json_content() {
  return {{"Content-Type", "application/json"}};
}

// A request body as it is sent.
std::string text_of(const json& body) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default strict handler would throw
  // and the request would not be sent.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Touches only a to z, without the locale. The bytes of a multi-byte UTF-8 character are 0x80 or
// above and pass through unchanged.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

// ---- ActiveFlight ----

std::string ActiveFlight::short_id() const {
  std::string result = "CRVN-";
  // Counts characters, not bytes, so that a multi-byte character is not cut in half. The id
  // "5e0c-7a2b" gives "CRVN-5E0C7": the hyphen is skipped and not counted. An id with fewer than
  // five characters gives a shorter result.
  int characters = 0;
  for (std::size_t i = 0; i < id.size() && characters < 5;) {
    if (id[i] == '-') {
      ++i;
      continue;
    }
    // Whole UTF-8 sequences: a lead byte and its continuation bytes.
    std::size_t length = 1;
    while (i + length < id.size() && (static_cast<unsigned char>(id[i + length]) & 0xC0) == 0x80) {
      ++length;
    }
    result += id.substr(i, length);
    i += length;
    ++characters;
  }
  return ascii_upper(std::move(result));
}

std::string ActiveFlight::route() const {
  const auto code = [](const std::optional<std::string>& value) {
    return value && !value->empty() ? *value : std::string("????");
  };
  return code(dep_icao) + " \u2192 " + code(arr_icao);
}

// ---- TelemetryAnswer ----

std::string TelemetryAnswer::summary() const {
  std::string text = std::to_string(http_status) + ' ';
  text += status_text.empty() ? std::string("unknown") : status_text;
  if (!error.empty()) text += " (" + error + ")";
  return text;
}

// ---- SkyloomApi ----

struct SkyloomApi::Answer {
  json data;
  // Kept beside the data because a 4xx such as 400 or 409 is returned and not thrown, and
  // send_telemetry() passes the status on.
  int status = 0;
};

SkyloomApi::SkyloomApi(std::string device_name, std::string base,
                       std::shared_ptr<platform::HttpTransport> transport)
    : device_name_(std::move(device_name)),
      base_(base.empty() ? config::api_base() : std::move(base)),
      transport_(std::move(transport)) {
  // request() uses the transport without a check of its own, so a missing one has to be caught
  // here.
  if (!transport_) throw std::invalid_argument("the service client needs a transport");
  while (!base_.empty() && base_.back() == '/')
    base_.pop_back();
}

std::string SkyloomApi::pair(std::string_view code) {
  json body;
  // The code is sent in upper case whatever was typed: "abc-123" goes out as "ABC-123".
  body["pairing_code"] = ascii_upper(text::trim_unicode_space(code));
  body["device_name"] = device_name_;
  body["platform"] = "windows";
  body["skyloom_version"] = VERSION;
  // The code is used up by the first request that reaches the service: a second would be
  // refused, and the token issued to the first lost.
  const json answer = request("POST", PAIR_PATH, nullptr, json_content(), text_of(body),
                              Repeat::never, config::PAIR_EXCHANGE_DEADLINE_S)
                          .data;
  // request() also returns refusals such as 400 as ordinary answers, so a missing token is what
  // marks a failed pairing. The service's own error text is shown when it gave one.
  if (!is_set(answer, "device_token")) {
    throw std::runtime_error(is_set(answer, "error") ? service_text(answer.at("error"))
                                                     : std::string("Pairing failed"));
  }
  get_logger().info("Pairing succeeded for device '%s'", device_name_);
  // A token that is not text comes back in its JSON form, which never has the token prefix.
  return wire::as_text(answer.at("device_token"));
}

std::optional<ActiveFlight> SkyloomApi::heartbeat(const std::string& token, bool sim_connected,
                                                  bool streaming, const std::string& status,
                                                  const std::optional<std::string>& error) {
  json body;
  body["sim_connected"] = sim_connected;
  body["telemetry_streaming"] = streaming;
  body["status"] = status;
  // The key is sent in either case, as JSON null when there is no error.
  body["error"] = error ? json(*error) : json(nullptr);
  body["skyloom_version"] = VERSION;
  const json answer =
      request("POST", HEARTBEAT_PATH, &token, json_content(), text_of(body), Repeat::safe).data;
  // No flight in the answer means no active flight. A 4xx that request() lets through without this
  // key ends here as well.
  if (!is_set(answer, "active_flight")) return std::nullopt;
  return wire::active_flight(answer.at("active_flight"));
}

std::optional<ActiveFlight> SkyloomApi::active_flight(const std::string& token) {
  const json answer =
      request("GET", ACTIVE_FLIGHT_PATH, &token, {}, std::nullopt, Repeat::safe).data;
  if (!is_set(answer, "active_flight")) return std::nullopt;
  return wire::active_flight(answer.at("active_flight"));
}

TelemetryAnswer SkyloomApi::send_telemetry(const std::string& token,
                                           const std::vector<sim::Sample>& samples) {
  json body;
  // Set before the loop so that an empty batch still sends "samples" as [] and does not leave the
  // key out.
  body["samples"] = json::array();
  for (const auto& sample : samples)
    body["samples"].push_back(wire::sample_json(sample));
  body["sim_connected"] = true;
  body["device_name"] = device_name_;
  body["platform"] = "windows";
  body["skyloom_version"] = VERSION;
  // The service files samples under their "recorded_at": a batch that arrives twice is kept once.
  const Answer answer =
      request("POST", TELEMETRY_PATH, &token, json_content(), text_of(body), Repeat::safe);
  return wire::telemetry_answer(answer.data, answer.status);
}

void SkyloomApi::drop_connections() {
  transport_->drop_connections();
}

SkyloomApi::Trail SkyloomApi::last_request() const {
  // The diagnostics report may ask for the trail while a worker is inside request(), so it gets a
  // copy made under the lock.
  std::lock_guard guard(trail_lock_);
  return last_request_;
}

std::string SkyloomApi::url(std::string_view path) const {
  return base_ + std::string(path);
}

void SkyloomApi::trail(std::initializer_list<std::pair<std::string_view, std::string>> updates) {
  // Merges into the trail: keys not named keep their value. A later update of "status" therefore
  // leaves "endpoint" and "started" of the same request in place.
  std::lock_guard guard(trail_lock_);
  for (const auto& [key, value] : updates)
    last_request_[std::string(key)] = value;
}

std::string SkyloomApi::now() {
  return text::clock_text(platform::local_time(std::time(nullptr)));
}

std::string SkyloomApi::redirect_host(std::string_view location) {
  // A value without "//", such as the relative "/login", is returned whole. Past this check there
  // are at least two slashes, so neither find() in the loop below can miss.
  if (location.find("//") == std::string_view::npos) return std::string(location);
  // The third piece of the value split at every "/": the host (and port) of an absolute address.
  std::size_t start = 0;
  for (int piece = 0; piece < 2; ++piece)
    start = location.find('/', start) + 1;
  const auto end = location.find('/', start);
  return std::string(location.substr(start, end == std::string_view::npos ? end : end - start));
}

SkyloomApi::Answer SkyloomApi::request(std::string_view method, std::string_view path,
                                       const std::string* token, platform::HttpHeaders headers,
                                       std::optional<std::string> body, Repeat repeat,
                                       std::optional<double> deadline_s) {
  auto& log = get_logger();
  const std::string method_text(method);
  const std::string path_text(path);

  platform::HttpRequest request;
  request.method = method_text;
  request.url = url(path);
  request.headers = {{"User-Agent", "Corvane-Skyloom/" + std::string(VERSION)},
                     {"Accept", "application/json"}};
  for (auto& header : headers)
    request.headers.push_back(std::move(header));
  // Pairing passes no token, and an empty one is treated the same: no Authorization header is
  // sent.
  if (token != nullptr && !token->empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  request.body = std::move(body);
  request.repeatable = repeat == Repeat::safe;
  request.deadline_s = deadline_s;

  // All four keys are written at once, so nothing from the previous request, its failure above
  // all, stays in the trail of this one.
  trail({{"endpoint", method_text + " " + request.url},
         {"started", now()},
         {"status", "in flight"},
         {"failure", "none"}});

  // The device token never travels in clear text: plain http is for this machine only.
  // The device token never travels in clear text: plain http is for this machine only, in
  // development builds only.
  platform::HttpResult result;
  // Applies to requests without a token too: pairing sends none, but its answer brings one back
  // over the same connection.
  if (!address::allows_token(request.url)) {
    // An address without a recognisable host is named whole.
    std::string host = address::scheme_and_host(request.url).second;
    if (host.empty()) host = request.url;
    // The refusal is shaped as a transport failure, so it takes the same way below as a network
    // error: logged, put in the trail and thrown as ApiUnavailable.
    result = platform::HttpFailure{
        std::string(platform::failure_kind::INSECURE_ADDRESS),
        address::names_two_hosts(request.url)
            ? "refusing to send the device token to an address that names two hosts: " + request.url
            : "refusing to send the device token over an unencrypted connection to " + host,
        false};
  } else {
    result = transport_->exchange(request);
  }

  if (const auto* failure = std::get_if<platform::HttpFailure>(&result)) {
    // The transport's detail goes to the log only; the trail and the exception carry one fixed
    // text for each time-out.
    if (failure->timed_out) {
      log.warning("API %s %s timed out: %s", method_text, path_text, failure->text);
      trail({{"status", "timeout"}, {"failure", "request timed out"}});
      throw ApiUnavailable("request timed out");
    }
    log.warning("API %s %s failed: %s", method_text, path_text, failure->text);
    trail({{"status", "network error"}, {"failure", failure->kind}});
    throw ApiUnavailable(failure->text.empty() ? failure->kind : failure->text);
  }

  const auto& response = std::get<platform::HttpResponse>(result);
  const int code = response.status;
  // Recorded before the answer is judged, so the trail shows for example "HTTP 503" next to the
  // failure text added below.
  trail({{"status", "HTTP " + std::to_string(code)}});

  // A redirect is not followed but treated as a wrong base address. The Location value comes from
  // the other side, so it is clipped before it reaches the log, the trail and the message.
  if (code >= 300 && code < 400) {
    const std::string host = text::clip(redirect_host(response.header("Location").value_or("")));
    log.error("API %s %s redirected to %s \u2014 API base is not a direct API host", method_text,
              path_text, host.empty() ? std::string("unknown") : host);
    const std::string named = host.empty() ? std::string("unknown host") : host;
    trail({{"failure", "redirected to " + named}});
    throw ApiUnavailable("the configured Corvane address redirected the request (" + named +
                         "); it is not a direct API endpoint");
  }

  // An answer beyond the shape bounds is malformed, whatever its Content-Type says.
  const bool within_bounds = wire::fits_answer_bounds(response.body);
  // An answer beyond the bounds is not parsed. The empty object in its place lets the status
  // checks below still run, with their default texts.
  json data = within_bounds ? wire::object_of(response.body) : json::object();
  // 401, 429 and 5xx are judged before the JSON check, so a gateway's HTML error page is still
  // reported by its status and not as a non-JSON answer.
  if (code == 401) {
    log.error("API %s %s returned 401", method_text, path_text);
    trail({{"failure", "unauthorised"}});
    throw AuthError(is_set(data, "error") ? service_text(data.at("error"))
                                          : std::string("Device token is invalid or revoked"));
  }
  // Nothing is logged here, and the trail keeps "HTTP 429" with the failure "none".
  if (code == 429) throw RateLimited(wire::retry_after_ms(data));
  if (code >= 500) {
    log.warning("API %s %s returned %s", method_text, path_text, code);
    trail({{"failure", "server " + std::to_string(code)}});
    throw ApiUnavailable("server error " + std::to_string(code));
  }
  // An empty object alone does not prove a bad answer: "{}" sent as application/json is accepted,
  // while an empty result under text/html is refused.
  if (!within_bounds ||
      (data.empty() &&
       response.header("Content-Type").value_or("").find("json") == std::string::npos)) {
    trail({{"failure", "non-JSON response"}});
    throw ApiUnavailable("Corvane returned a non-JSON response");
  }
  // The remaining 4xx answers are noted but not thrown; the caller judges them by body and status.
  // A 409 passes without a warning or a failure in the trail.
  if (code >= 400 && code != 409) {
    const auto error = data.find("error");
    log.warning("API %s %s -> %s %s", method_text, path_text, code,
                error == data.end() ? std::string("(no error text)") : service_text(*error));
    trail({{"failure", is_set(data, "error") ? service_text(data.at("error"))
                                             : "HTTP " + std::to_string(code)}});
  }
  return {std::move(data), code};
}

}  // namespace corvane_skyloom
