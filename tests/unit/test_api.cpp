// The service client against the platform's real transport (libcurl natively, WinHTTP under Wine)
// and a canned HTTP server on 127.0.0.1.
#include "corvane_skyloom/api.h"
#include "corvane_skyloom/service_wire.h"
#include "corvane_skyloom/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/canned_server.h"
#include "support/log_capture.h"

namespace corvane_skyloom {
namespace {

using json = nlohmann::ordered_json;
using skyloom_test::CannedReply;
using skyloom_test::CannedServer;
using skyloom_test::http_response;
using skyloom_test::json_response;
using skyloom_test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The bearer token passed to the calls made after pairing. The expected Authorization header is
// built from this same constant, so the two cannot drift apart.
constexpr const char* TOKEN = "crvn_dev_abcdefghijklmnop1234";
// Serves as the expected request target, as part of the expected log prefix and trail endpoint,
// and as the path of the redirect's Location, so a changed path needs changing here once.
constexpr const char* TELEMETRY = "/api/public/skyloom/telemetry";

// Expected bodies name the program's version as @VERSION@, so a new release does not break them.
std::string with_version(std::string body) {
  // Replaces the first mark found, which is enough because an expected body holds one. A text
  // without the mark comes back unchanged.
  const std::string mark = "@VERSION@";
  if (const auto at = body.find(mark); at != std::string::npos)
    body.replace(at, mark.size(), VERSION);
  return body;
}

// How a call ended: it returned an answer, or it threw one of the three service errors the
// classification test catches by type.
enum class Outcome { returns, auth_error, rate_limited, unavailable };

// One canned reply and everything the client must make of it: the result, the request trail and
// the log. The reply is the raw HTTP response text, so a row controls status, headers and body
// independently.
struct ClassificationRow {
  const char* name;
  std::string reply;
  Outcome outcome;
  std::string detail;  // the returned answer's summary, or the error's message
  // Compared with the trail's "status" entry. It is filled in for failed calls too, so the client
  // has to record the trail before it throws.
  std::string trail_status;
  // The trail's "failure" entry, "none" if nothing went wrong. A 429 also expects "none", although
  // the call throws; a 400 that is returned normally expects its error text.
  std::string trail_failure;
  // The complete log of the call in order, level first. An empty list is a check as well: the call
  // must log nothing.
  std::vector<std::string> log;
  // Compared for rate-limited rows alone, so the other rows leave it at its default.
  std::int64_t retry_after_ms = 0;
};

// Rows append the rest of the line, such as " returned 401" or " -> 400 bad batch". The level
// comes first as a std::string, which makes the joins with the two C strings after it valid.
std::string log_prefix(const std::string& level) {
  return level + " API POST " + TELEMETRY;
}

// The rows sit on the edges of the status ranges (200 and 299, 300 and 399, 400 and 499, 500 and
// 599) and around the special codes 401 and 429. They also fix the precedence: redirects, 401, 429
// and 5xx are decided by status whatever the body is, so a plain-text 401 is an auth error, while
// a plain-text 403 falls through to the non-JSON rule.
std::vector<ClassificationRow> classification_rows() {
  // For replies whose body is given raw. The charset parameter matters: a client that compared the
  // whole header value with "application/json" would fail these rows.
  const auto json_ct = std::vector<std::pair<std::string, std::string>>{
      {"Content-Type", "application/json; charset=utf-8"}};
  const auto text_ct =
      std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}};
  // With no location the header is left out altogether, which is a different case from a header
  // with an empty value.
  const auto redirect = [](int code, std::optional<std::string> location) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (location) headers.emplace_back("Location", *location);
    return http_response(code, "", headers);
  };
  // The log line says "unknown" where the error message and the trail say "unknown host", so rows
  // without a usable host spell the two differently.
  const std::string redirect_log = log_prefix("ERROR") + " redirected to ";
  const std::string redirect_tail = " \u2014 API base is not a direct API host";
  const auto redirected = [](const std::string& host) {
    return "the configured Corvane address redirected the request (" + host +
           "); it is not a direct API endpoint";
  };
  return {
      {"200 accepted",
       json_response(200, R"({"status":"accepted"})"),
       Outcome::returns,
       "200 accepted",
       "HTTP 200",
       "none",
       {}},
      {"299 is still success",
       json_response(299, R"({"status":"x"})"),
       Outcome::returns,
       "299 x",
       "HTTP 299",
       "none",
       {}},
      {"300 to an absolute address names its host and port",
       redirect(300, "https://www.corvane.com:8443/login?next=/api"),
       Outcome::unavailable,
       redirected("www.corvane.com:8443"),
       "HTTP 300",
       "redirected to www.corvane.com:8443",
       {redirect_log + "www.corvane.com:8443" + redirect_tail}},
      {"302 without Location",
       redirect(302, std::nullopt),
       Outcome::unavailable,
       redirected("unknown host"),
       "HTTP 302",
       "redirected to unknown host",
       {redirect_log + "unknown" + redirect_tail}},
      {"301 to a relative path uses the whole value",
       redirect(301, "/login"),
       Outcome::unavailable,
       redirected("/login"),
       "HTTP 301",
       "redirected to /login",
       {redirect_log + "/login" + redirect_tail}},
      {"399 whose third piece is empty",
       redirect(399, "/login//next"),
       Outcome::unavailable,
       redirected("unknown host"),
       "HTTP 399",
       "redirected to unknown host",
       {redirect_log + "unknown" + redirect_tail}},
      {"400 with an error is returned",
       json_response(400, R"({"error":"bad batch"})"),
       Outcome::returns,
       "400 unknown (bad batch)",
       "HTTP 400",
       "bad batch",
       {log_prefix("WARNING") + " -> 400 bad batch"}},
      {"401 plain text",
       http_response(401, "no", text_ct),
       Outcome::auth_error,
       "Device token is invalid or revoked",
       "HTTP 401",
       "unauthorised",
       {log_prefix("ERROR") + " returned 401"}},
      {"401 with an error text",
       json_response(401, R"({"error":"Device revoked"})"),
       Outcome::auth_error,
       "Device revoked",
       "HTTP 401",
       "unauthorised",
       {log_prefix("ERROR") + " returned 401"}},
      {"401 with an empty error text",
       json_response(401, R"({"error":""})"),
       Outcome::auth_error,
       "Device token is invalid or revoked",
       "HTTP 401",
       "unauthorised",
       {log_prefix("ERROR") + " returned 401"}},
      {"403 plain text is not JSON",
       http_response(403, "Forbidden", text_ct),
       Outcome::unavailable,
       "Corvane returned a non-JSON response",
       "HTTP 403",
       "non-JSON response",
       {}},
      {"408 empty JSON object",
       http_response(408, "{}", json_ct),
       Outcome::returns,
       "408 unknown",
       "HTTP 408",
       "HTTP 408",
       {log_prefix("WARNING") + " -> 408 (no error text)"}},
      {"409 is returned quietly",
       json_response(409, R"({"status":"duplicate"})"),
       Outcome::returns,
       "409 duplicate",
       "HTTP 409",
       "none",
       {}},
      {"428 with an error",
       json_response(428, R"({"error":"precondition"})"),
       Outcome::returns,
       "428 unknown (precondition)",
       "HTTP 428",
       "precondition",
       {log_prefix("WARNING") + " -> 428 precondition"}},
      {"429 without a body",
       http_response(429),
       Outcome::rate_limited,
       "rate_limited",
       "HTTP 429",
       "none",
       {},
       1000},
      {"429 with a fractional retry time",
       json_response(429, R"({"retry_after_ms":750.9})"),
       Outcome::rate_limited,
       "rate_limited",
       "HTTP 429",
       "none",
       {},
       750},
      {"429 with a zero retry time",
       json_response(429, R"({"retry_after_ms":0})"),
       Outcome::rate_limited,
       "rate_limited",
       "HTTP 429",
       "none",
       {},
       1000},
      {"430 with an error",
       json_response(430, R"({"error":"odd"})"),
       Outcome::returns,
       "430 unknown (odd)",
       "HTTP 430",
       "odd",
       {log_prefix("WARNING") + " -> 430 odd"}},
      {"499 empty body without type",
       http_response(499),
       Outcome::unavailable,
       "Corvane returned a non-JSON response",
       "HTTP 499",
       "non-JSON response",
       {}},
      {"500",
       json_response(500, R"({"error":"boom"})"),
       Outcome::unavailable,
       "server error 500",
       "HTTP 500",
       "server 500",
       {log_prefix("WARNING") + " returned 500"}},
      {"503 plain text",
       http_response(503, "down", text_ct),
       Outcome::unavailable,
       "server error 503",
       "HTTP 503",
       "server 503",
       {log_prefix("WARNING") + " returned 503"}},
      {"599",
       http_response(599),
       Outcome::unavailable,
       "server error 599",
       "HTTP 599",
       "server 599",
       {log_prefix("WARNING") + " returned 599"}},
      {"200 empty body typed as JSON",
       http_response(200, "", json_ct),
       Outcome::returns,
       "200 unknown",
       "HTTP 200",
       "none",
       {}},
      {"200 empty body without type",
       http_response(200),
       Outcome::unavailable,
       "Corvane returned a non-JSON response",
       "HTTP 200",
       "non-JSON response",
       {}},
      {"200 empty object typed as text",
       http_response(200, "{}", text_ct),
       Outcome::unavailable,
       "Corvane returned a non-JSON response",
       "HTTP 200",
       "non-JSON response",
       {}},
      {"the JSON test of the type is case-sensitive",
       http_response(200, "", {{"Content-Type", "APPLICATION/JSON"}}),
       Outcome::unavailable,
       "Corvane returned a non-JSON response",
       "HTTP 200",
       "non-JSON response",
       {}},
      {"200 array without type is wrapped",
       http_response(200, "[1,2]"),
       Outcome::returns,
       "200 unknown",
       "HTTP 200",
       "none",
       {}},
      {"a _http_status member is no HTTP status",
       json_response(200, R"({"_http_status":201,"status":"accepted"})"),
       Outcome::returns,
       "200 accepted",
       "HTTP 200",
       "none",
       {}},
  };
}

// One client and one server handle the whole table, so a row also proves that the trail of the row
// before it was overwritten. SCOPED_TRACE puts the row's name on a failure.
TEST(ApiClassification, EveryStatusRowAgainstThePlatformTransport) {
  CannedServer server;
  SkyloomApi api("PC", server.base_url(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  for (const auto& row : classification_rows()) {
    SCOPED_TRACE(row.name);
    // The reply has to be queued before the call, because the call blocks until the server has
    // answered.
    server.reply(row.reply);
    // Created anew for every row, so that the exact comparison below sees the lines of this call
    // and not those of earlier rows.
    LogCapture log;
    TelemetryAnswer returned;
    std::string message;
    std::int64_t retry = 0;
    // Stays at returns unless a handler below changes it. An exception of another type is not
    // caught here and fails the test.
    Outcome outcome = Outcome::returns;
    try {
      returned = api.send_telemetry(TOKEN, {sim::Sample{}});
    } catch (const AuthError& e) {
      outcome = Outcome::auth_error;
      message = e.what();
    } catch (const RateLimited& e) {
      outcome = Outcome::rate_limited;
      message = e.what();
      // Copied out because the exception object is gone once the handler ends, while the
      // comparison comes later.
      retry = e.retry_after_ms;
    } catch (const ApiUnavailable& e) {
      outcome = Outcome::unavailable;
      message = e.what();
    }
    EXPECT_EQ(outcome, row.outcome);
    // The detail column has two meanings: the summary of a returned answer, or the message of the
    // error. The outcome the row expects, not the one observed, picks which is compared.
    if (row.outcome == Outcome::returns) {
      EXPECT_EQ(returned.summary(), row.detail);
    } else {
      EXPECT_EQ(message, row.detail);
    }
    if (row.outcome == Outcome::rate_limited) {
      EXPECT_EQ(retry, row.retry_after_ms);
    }
    // Read after returned and thrown calls alike; the endpoint in it is the method followed by the
    // full address.
    const auto trail = api.last_request();
    EXPECT_EQ(trail.at("endpoint"), "POST " + server.base_url() + TELEMETRY);
    EXPECT_EQ(trail.at("status"), row.trail_status);
    EXPECT_EQ(trail.at("failure"), row.trail_failure);
    EXPECT_EQ(log.lines(), row.log);
  }
  // A call that failed before reaching the server would leave its reply queued and hand it to the
  // next row, so the count must end at zero.
  EXPECT_EQ(server.pending_replies(), 0u);
}

// The redirect points at a second server on this machine, which a follow would reach with the
// token: it hears nothing, whichever redirect it is.
TEST(ApiClassification, ARedirectIsNeverFollowed) {
  CannedServer server;
  CannedServer elsewhere;
  // Built at run time because it contains the second server's port. It is the third "/" piece of
  // the Location sent below.
  const std::string named = "redirected to 127.0.0.1:" + std::to_string(elsewhere.port());
  SkyloomApi api("PC", server.base_url(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  // For a POST, clients commonly turn 301, 302 and 303 into a GET, while 307 and 308 repeat the
  // method and body. A transport could treat the two groups differently, so both are tried.
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server.reply(http_response(status, "", {{"Location", elsewhere.base_url() + TELEMETRY}}));
    // Gives the second server a good answer to send. A followed redirect would then succeed, and
    // the missing exception would show up at once.
    elsewhere.reply(json_response(200, R"({"status":"accepted"})"));
    // An empty batch is still sent: the five requests counted after the loop come from these
    // calls.
    EXPECT_THROW(api.send_telemetry(TOKEN, {}), ApiUnavailable);
    EXPECT_EQ(api.last_request().at("failure"), named);
  }
  EXPECT_EQ(server.requests().size(), 5u);
  // Counting connections is stricter than counting requests, since it also catches a client that
  // connects to the target and sends nothing.
  EXPECT_EQ(elsewhere.connections(), 0u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Makes five calls first and then compares what the server recorded, so the replies, the calls and
// the expected rows must stay in the same order.
TEST(ApiRequests, BodiesHeadersAndPathsAreExact) {
  CannedServer server;
  server.reply(json_response(200, R"({"device_token":"crvn_dev_newtoken0001"})"));
  server.reply(json_response(200, R"({"active_flight":null})"));
  server.reply(json_response(200, R"({})"));
  server.reply(json_response(200, R"({"active_flight":null})"));
  server.reply(json_response(200, R"({"status":"accepted"})"));
  // The extra slashes must be dropped: the targets below start with a single slash, and the
  // trail's endpoint at the end shows the plain base address.
  SkyloomApi api("FLIGHT-PC", server.base_url() + "///",
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));

  // The code is trimmed and upper-cased before it is sent, and its hyphen is kept: the body below
  // carries "ABC-123".
  EXPECT_EQ(api.pair("  abc-123\t"), "crvn_dev_newtoken0001");
  // The absent error must go out as an explicit null and not be left out, as the expected body
  // shows.
  api.heartbeat(TOKEN, true, false, "connected", std::nullopt);
  api.heartbeat(TOKEN, false, true, "lost", std::string("MSFS not running"));
  api.active_flight(TOKEN);
  // Between them the samples show which fields are sent. Unset optional fields are omitted,
  // sim_connected is sent as true when left at its default, and height_above_ground_ft is set to
  // 900 here yet is missing from the expected body, so it stays on this machine.
  const std::vector<sim::Sample> samples = {
      {.lat = 51.5, .on_ground = true, .phase = "ground", .recorded_at = "2026-01-02T03:04:05Z"},
      {.lat = 51.6,
       .vs_airborne = std::vector<int>{-120, -80},
       .sim_connected = false,
       .phase = "descent",
       .recorded_at = "2026-01-02T03:04:06.500000Z",
       .height_above_ground_ft = 900}};
  api.send_telemetry(TOKEN, samples);

  const auto requests = server.requests();
  // Stops the test on a wrong count, because the loop below indexes the requests by the position
  // of the expected row.
  ASSERT_EQ(requests.size(), 5u);
  struct Expected {
    std::string method, target, body;
    bool authorised;
  };
  // Pairing is the one call without authorisation, since it is the call that obtains the token. An
  // empty body marks the GET, which must then carry no Content-Type either.
  const std::vector<Expected> expected = {
      {"POST", "/api/public/skyloom/pair",
       R"({"pairing_code":"ABC-123","device_name":"FLIGHT-PC","platform":"windows","skyloom_version":"@VERSION@"})",
       false},
      {"POST", "/api/public/skyloom/heartbeat",
       R"({"sim_connected":true,"telemetry_streaming":false,"status":"connected","error":null,"skyloom_version":"@VERSION@"})",
       true},
      {"POST", "/api/public/skyloom/heartbeat",
       R"({"sim_connected":false,"telemetry_streaming":true,"status":"lost","error":"MSFS not running","skyloom_version":"@VERSION@"})",
       true},
      {"GET", "/api/public/skyloom/active-flight", "", true},
      {"POST", TELEMETRY,
       R"({"samples":[{"lat":51.5,"on_ground":true,"sim_connected":true,"phase":"ground","recorded_at":"2026-01-02T03:04:05Z"},{"lat":51.6,"vs_airborne":[-120,-80],"sim_connected":false,"phase":"descent","recorded_at":"2026-01-02T03:04:06.500000Z"}],"sim_connected":true,"device_name":"FLIGHT-PC","platform":"windows","skyloom_version":"@VERSION@"})",
       true},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].target);
    const auto& request = requests[i];
    EXPECT_EQ(request.method, expected[i].method);
    EXPECT_EQ(request.target, expected[i].target);
    if (expected[i].body.empty()) {
      EXPECT_EQ(request.body, "");
      EXPECT_EQ(request.header("Content-Type"), std::nullopt);
    } else {
      // Key order matters; spacing does not.
      EXPECT_EQ(json::parse(request.body).dump(), with_version(expected[i].body));
      EXPECT_EQ(request.header("Content-Type"), "application/json");
    }
    EXPECT_EQ(request.header("User-Agent"), "Corvane-Skyloom/" + std::string(VERSION));
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Authorization"),
              expected[i].authorised ? std::optional<std::string>(std::string("Bearer ") + TOKEN)
                                     : std::nullopt);
  }
  EXPECT_EQ(api.last_request().at("endpoint"), "POST " + server.base_url() + TELEMETRY);
}

// Three calls in a row must share one connection. A client that set up a new transport or closed
// the connection after a call would make the server count more than one.
TEST(ApiRequests, ConnectionsAreReused) {
  CannedServer server;
  for (int i = 0; i < 3; ++i)
    server.reply(json_response(200, R"({"active_flight":null})"));
  SkyloomApi api("PC", server.base_url(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  for (int i = 0; i < 3; ++i)
    api.active_flight(TOKEN);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(ApiAnswers, PairingReadsTheTokenOrFails) {
  CannedServer server;
  SkyloomApi api("FLIGHT-PC", server.base_url(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  struct Row {
    std::string body;
    std::optional<std::string> token;  // else the runtime error's message
    std::string error;
  };
  // The token is taken by truthiness: the number 12345 becomes the text "12345", while an empty
  // string, null and false count as missing. Then the error text is the message, or "Pairing
  // failed" if that is empty or absent. All replies are 200, so the body alone decides.
  const std::vector<Row> rows = {
      {R"({"device_token":"crvn_dev_x1y2"})", "crvn_dev_x1y2", ""},
      {R"({"device_token":12345})", "12345", ""},
      {R"({"error":"Code expired"})", std::nullopt, "Code expired"},
      {R"({"device_token":"","error":""})", std::nullopt, "Pairing failed"},
      {R"({"device_token":null})", std::nullopt, "Pairing failed"},
      {R"({"device_token":false})", std::nullopt, "Pairing failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    server.reply(json_response(200, row.body));
    LogCapture log;
    if (row.token) {
      EXPECT_EQ(api.pair("ABC123"), *row.token);
      EXPECT_THAT(log.lines(), ElementsAre("INFO Pairing succeeded for device 'FLIGHT-PC'"));
    } else {
      // The service errors are caught first, so that one derived from std::runtime_error cannot
      // pass for the plain error expected here. ADD_FAILURE records a failure without throwing, so
      // no handler below picks it up.
      try {
        api.pair("ABC123");
        ADD_FAILURE() << "no error";
      } catch (const AuthError&) {
        ADD_FAILURE() << "a service error";
      } catch (const RateLimited&) {
        ADD_FAILURE() << "a service error";
      } catch (const ApiUnavailable&) {
        ADD_FAILURE() << "a service error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), row.error);
      }
      // A failed pairing leaves the log empty; reporting it is up to the caller, who gets the
      // exception.
      EXPECT_THAT(log.lines(), IsEmpty());
    }
  }
}

TEST(ApiAnswers, TheActiveFlightOrNone) {
  CannedServer server;
  SkyloomApi api("PC", server.base_url(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  // Covers three kinds of field at once: arr_icao is null, callsign is absent, and "extra" is
  // unknown. The first two must read as nothing, and the last must be ignored.
  server.reply(json_response(
      200,
      R"({"active_flight":{"id":"3f2a9c1e-77b0-4c1d","dep_icao":"EGLL","arr_icao":null,"aircraft_type":"A320","registration":"G-EUPT","extra":1}})"));
  const auto flight = api.active_flight(TOKEN);
  // Dereferencing an empty optional is undefined, so the test has to stop here if no flight came
  // back.
  ASSERT_TRUE(flight.has_value());
  EXPECT_EQ(flight->id, "3f2a9c1e-77b0-4c1d");
  EXPECT_EQ(flight->short_id(), "CRVN-3F2A9");
  EXPECT_EQ(flight->route(), "EGLL \u2192 ????");
  EXPECT_EQ(flight->aircraft_type, "A320");
  EXPECT_EQ(flight->registration, "G-EUPT");
  EXPECT_EQ(flight->arr_icao, std::nullopt);
  EXPECT_EQ(flight->callsign, std::nullopt);

  // A null flight, an empty flight object and a missing member all mean that there is no flight.
  for (const std::string body : {R"({"active_flight":null})", R"({"active_flight":{}})", R"({})"}) {
    SCOPED_TRACE(body);
    server.reply(json_response(200, body));
    EXPECT_EQ(api.heartbeat(TOKEN, true, false, "connected", std::nullopt), std::nullopt);
  }
  // A 4xx answer carrying JSON is an answer: no flight, no error.
  server.reply(json_response(404, R"({"error":"no such device"})"));
  LogCapture log;
  EXPECT_EQ(api.heartbeat(TOKEN, true, false, "connected", std::nullopt), std::nullopt);
  EXPECT_THAT(log.lines(),
              ElementsAre("WARNING API POST /api/public/skyloom/heartbeat -> 404 no such device"));
  // The call returned normally, yet the trail still names the service's error text as the failure.
  EXPECT_EQ(api.last_request().at("failure"), "no such device");
}

TEST(ApiAnswers, ActiveFlightDisplayIds) {
  struct Row {
    json record;
    std::string short_id, route;
  };
  const std::vector<Row> rows = {
      {{{"id", "3f2a9c1e-77b0-4c1d-9e55-0a1b2c3d4e5f"}, {"dep_icao", "EGLL"}, {"arr_icao", "LFPG"}},
       "CRVN-3F2A9",
       "EGLL \u2192 LFPG"},
      {{{"id", "ab-c"}}, "CRVN-ABC", "???? \u2192 ????"},
      {{{"id", 4821}, {"dep_icao", ""}, {"arr_icao", "KJFK"}}, "CRVN-4821", "???? \u2192 KJFK"},
      {{{"id", "--x-y-z-w-v-u"}}, "CRVN-XYZWV", "???? \u2192 ????"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record.dump());
    const auto flight = wire::active_flight(row.record);
    EXPECT_EQ(flight.short_id(), row.short_id);
    EXPECT_EQ(flight.route(), row.route);
  }
  EXPECT_ANY_THROW(wire::active_flight(json("not an object")));
}

TEST(ApiAnswers, RetryTimeConversion) {
  struct Row {
    std::string answer;
    std::optional<std::int64_t> retry;  // nothing: the conversion fails
  };
  // Falsy values (missing, null, false, zero, empty text) give the default of 1000, but the text
  // "0" is not falsy and gives 0. Numbers are cut toward zero, so -750.9 becomes -750. Text must
  // be a whole number, with spaces and a sign allowed. Values too large for 64 bits stop at the
  // maximum.
  const std::vector<Row> rows = {
      {R"({})", 1000},
      {R"({"retry_after_ms":null})", 1000},
      {R"({"retry_after_ms":false})", 1000},
      {R"({"retry_after_ms":0})", 1000},
      {R"({"retry_after_ms":0.0})", 1000},
      {R"({"retry_after_ms":""})", 1000},
      {R"({"retry_after_ms":200})", 200},
      {R"({"retry_after_ms":750.9})", 750},
      {R"({"retry_after_ms":-750.9})", -750},
      {R"({"retry_after_ms":" +42 "})", 42},
      {R"({"retry_after_ms":"-7"})", -7},
      {R"({"retry_after_ms":"0"})", 0},
      {R"({"retry_after_ms":1e300})", std::numeric_limits<std::int64_t>::max()},
      {R"({"retry_after_ms":"99999999999999999999999"})", std::numeric_limits<std::int64_t>::max()},
      {R"({"retry_after_ms":true})", std::nullopt},
      {R"({"retry_after_ms":"soon"})", std::nullopt},
      {R"({"retry_after_ms":"1.5"})", std::nullopt},
      {R"({"retry_after_ms":[5]})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    const json answer = json::parse(row.answer);
    if (row.retry) {
      EXPECT_EQ(wire::retry_after_ms(answer), *row.retry);
    } else {
      EXPECT_THROW(wire::retry_after_ms(answer), std::invalid_argument);
    }
  }
}

// What the engine decides on is read from the telemetry answer once, here: the status word, the
// texts it shows and logs, and the landing rate as the service wrote it.
TEST(ApiAnswers, TelemetryAnswerIsReadIntoFields) {
  // The landing rate takes three fields: the number, its text, and the raw text of a value that
  // could not be read. A readable rate fills the first two, an unreadable one the third, and a
  // null or missing rate none.
  struct Row {
    std::string answer;
    TelemetryStatus status;
    std::string summary;
    bool completed;
    std::optional<double> rate;
    std::string rate_text;
    std::optional<std::string> unreadable_rate;
  };
  const std::string long_text(3000, 'e');
  // The status word must match exactly, so "ACCEPTED" and a list holding the word are both
  // "other". flight_completed goes by truthiness: 1 and "yes" are true, 0 is false. The rate's
  // text is the parsed number written again, so -187.60 becomes "-187.6". Unreadable text loses
  // its JSON quotes, while other values keep their JSON form.
  const std::vector<Row> rows = {
      {R"({"status":"accepted"})", TelemetryStatus::accepted, "200 accepted", false, {}, "", {}},
      {R"({"status":"accepted","flight_completed":true,"landing_rate_fpm":-142})",
       TelemetryStatus::accepted,
       "200 accepted",
       true,
       -142.0,
       "-142",
       {}},
      {R"({"status":"accepted","flight_completed":1,"landing_rate_fpm":-187.60})",
       TelemetryStatus::accepted,
       "200 accepted",
       true,
       -187.6,
       "-187.6",
       {}},
      {R"({"status":"accepted","flight_completed":"yes","landing_rate_fpm":"soft"})",
       TelemetryStatus::accepted,
       "200 accepted",
       true,
       {},
       "",
       "soft"},
      {R"({"status":"accepted","flight_completed":0,"landing_rate_fpm":null})",
       TelemetryStatus::accepted,
       "200 accepted",
       false,
       {},
       "",
       {}},
      {R"({"status":"accepted","landing_rate_fpm":[1]})",
       TelemetryStatus::accepted,
       "200 accepted",
       false,
       {},
       "",
       "[1]"},
      {R"({"status":"no_active_flight"})",
       TelemetryStatus::no_active_flight,
       "200 no_active_flight",
       false,
       {},
       "",
       {}},
      {R"({"status":"flight_mismatch"})",
       TelemetryStatus::flight_mismatch,
       "200 flight_mismatch",
       false,
       {},
       "",
       {}},
      {R"({"status":"ACCEPTED"})", TelemetryStatus::other, "200 ACCEPTED", false, {}, "", {}},
      {R"({"status":["accepted"]})",
       TelemetryStatus::other,
       R"(200 ["accepted"])",
       false,
       {},
       "",
       {}},
      {R"({"status":0,"error":false})", TelemetryStatus::other, "200 unknown", false, {}, "", {}},
      {R"({"status":"","error":{"code":7}})",
       TelemetryStatus::other,
       R"(200 unknown ({"code":7}))",
       false,
       {},
       "",
       {}},
      {R"({"error":")" + long_text + R"("})",
       TelemetryStatus::other,
       "200 unknown (" + text::clip(long_text) + ")",
       false,
       {},
       "",
       {}},
  };
  for (const auto& row : rows) {
    // Cut to 80 characters because one row carries an error text of 3000.
    SCOPED_TRACE(row.answer.substr(0, 80));
    const TelemetryAnswer answer = wire::telemetry_answer(json::parse(row.answer), 200);
    EXPECT_EQ(answer.http_status, 200);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.summary(), row.summary);
    EXPECT_EQ(answer.flight_completed, row.completed);
    EXPECT_EQ(answer.landing_rate_fpm, row.rate);
    EXPECT_EQ(answer.landing_rate_text, row.rate_text);
    EXPECT_EQ(answer.unreadable_landing_rate, row.unreadable_rate);
  }
}

TEST(ApiAnswers, SafeJson) {
  // Valid JSON that is not an object is wrapped under "data", and that includes null. Empty,
  // broken or wrongly encoded bodies give an empty object, so callers get an object in every case
  // here. The last row is a string holding a byte that is not valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"a":1,"b":[2]})", R"({"a":1,"b":[2]})"},
      {"[1,2]", R"({"data":[1,2]})"},
      {R"("text")", R"({"data":"text"})"},
      {"42", R"({"data":42})"},
      {"null", R"({"data":null})"},
      {"true", R"({"data":true})"},
      {"", "{}"},
      {"<html>oops</html>", "{}"},
      {R"({"a":1)", "{}"},
      {"\"\xff\"", "{}"},
  };
  for (const auto& [body, expected] : rows) {
    SCOPED_TRACE(body);
    EXPECT_EQ(wire::safe_json(body).dump(), expected);
  }
  // Deep nesting is refused before anything is built, not a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(wire::safe_json(deep), json::object());
}

// The bounds on an answer's shape, at their edges: 64 levels and 10,000 values pass, one more
// does not; keys are not values; a body that is not JSON is left to the non-JSON rule.
TEST(ApiAnswers, ShapeBounds) {
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  // Uses the index as the key, so no key repeats: three members give {"0":0,"1":0,"2":0}.
  const auto object_of = [](std::size_t members) {
    std::string body = "{";
    for (std::size_t i = 0; i < members; ++i)
      body += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return body + "}";
  };
  const auto array_of = [](std::size_t values) {
    std::string body = "[";
    for (std::size_t i = 0; i < values; ++i)
      body += i ? ",1" : "1";
    return body + "]";
  };
  // The container counts as a value itself, so 9,999 members make 10,000 values and pass, and one
  // more does not. The broken prefix is 80 opening brackets that are never closed: it must fail on
  // depth even though it is not JSON, whereas a broken body within the bounds passes this check.
  const struct {
    const char* name;
    std::string body;
    bool fits;
  } rows[] = {
      {"64 levels", nested(64), true},
      {"65 levels", nested(65), false},
      {"65 levels of objects", std::string(64, '[') + "{\"a\":1}" + std::string(64, ']'), false},
      {"an object and 9,999 members", object_of(9999), true},
      {"an object and 10,000 members", object_of(10000), false},
      {"an array and 9,999 numbers", array_of(9999), true},
      {"an array and 10,000 numbers", array_of(10000), false},
      {"a deep prefix of a broken body", nested(100).substr(0, 80), false},
      {"a broken body within the bounds", "{\"a\":", true},
      {"not JSON at all", "<html>", true},
      {"empty", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(wire::fits_answer_bounds(row.body), row.fits);
    // Rows that fit are not checked further, because what they parse to differs: some are wrapped
    // under "data", others become an empty object.
    if (!row.fits) {
      EXPECT_EQ(wire::safe_json(row.body), json::object());
    }
  }
}

// An answer beyond the bounds is malformed whatever its Content-Type claims, and the texts that
// the service sends reach the caller cut to 200 characters.
TEST(ApiAnswers, OutOfBoundsAnswersAndLongTextsFromTheService) {
  const std::string long_text = std::string(150, 'a') + std::string(100, 'b');
  // 150 plus 49 letters and the ellipsis make 200 characters. The ellipsis takes three bytes in
  // UTF-8, so the limit counts characters and not bytes. The change from a to b shows that the
  // start of the text is kept.
  const std::string clipped = std::string(150, 'a') + std::string(49, 'b') + "\xE2\x80\xA6";
  // Returns a fixed word if nothing was thrown, so a call that wrongly succeeds fails the
  // comparison with a readable text.
  const auto message_of = [](SkyloomApi& api) -> std::string {
    try {
      api.active_flight(TOKEN);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "answered";
  };
  CannedServer server;
  SkyloomApi api("PC", server.base_url(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));

  // The 70 arrays lie inside the outer object, which makes 71 levels against the limit of 64. The
  // body is well-formed and typed as JSON, so the depth alone gets it refused.
  server.reply(json_response(
      200, "{\"active_flight\":" + std::string(70, '[') + std::string(70, ']') + "}"));
  EXPECT_EQ(message_of(api), "Corvane returned a non-JSON response");
  EXPECT_EQ(api.last_request().at("failure"), "non-JSON response");

  server.reply(json_response(
      200,
      json{{"active_flight", {{"id", "x"}, {"dep_icao", long_text}, {"registration", long_text}}}}
          .dump()));
  const auto flight = api.active_flight(TOKEN);
  ASSERT_TRUE(flight);
  EXPECT_EQ(flight->dep_icao, clipped);
  EXPECT_EQ(flight->registration, clipped);

  server.reply(json_response(401, json{{"error", long_text}}.dump()));
  EXPECT_EQ(message_of(api), clipped);

  // The long text stands in the host position, the third "/" piece of the address. The host is cut
  // by itself before it is put into the message and the trail, so those texts as a whole are
  // longer than 200 characters.
  server.reply(http_response(302, "", {{"Location", "https://" + long_text + "/x"}}));
  EXPECT_THAT(message_of(api), ::testing::HasSubstr("(" + clipped + ")"));
  EXPECT_EQ(api.last_request().at("failure"), "redirected to " + clipped);
}

}  // namespace
}  // namespace corvane_skyloom
