// Exchanges that end without a usable answer, the loopback-only rule for plain http, concurrent
// use of one client, and the device token kept out of every log line, trail and message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "corvane_skyloom/api.h"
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
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* TOKEN = "crvn_dev_abcdefghijklmnop1234";
constexpr const char* ACTIVE = "/api/public/skyloom/active-flight";
constexpr const char* PAIR = "/api/public/skyloom/pair";

std::string unavailable_message(SkyloomApi& api) {
  try {
    api.active_flight(TOKEN);
  } catch (const ApiUnavailable& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ApiUnavailable";
  return {};
}

struct FailureRow {
  const char* name;
  CannedReply reply;
  std::vector<std::string> kinds;  // the trail's failure, any of these
};

TEST(ApiTransportFailures, AnswersThatBreakAreNetworkErrors) {
  const std::string big(platform::MAX_RESPONSE_BODY_BYTES + 1, 'x');
  const std::string chunked_big = [&] {
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(1 << 20, ' ');
    for (int i = 0; i < 5; ++i)
      out += "100000\r\n" + chunk + "\r\n";
    return out + "0\r\n\r\n";
  }();
  const std::vector<FailureRow> rows = {
      {"reset before any answer", {"", CannedReply::Then::reset, {}}, {"connection_error"}},
      {"closed before any answer",
       {"", CannedReply::Then::close, {}},
       {"connection_error", "invalid_response"}},
      {"body shorter than its length",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\"",
        CannedReply::Then::close,
        {}},
       {"connection_error"}},
      {"declared length over the cap",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5000000\r\n\r\n{}",
        CannedReply::Then::close,
        {}},
       {"response_too_large"}},
      {"body over the cap",
       {http_response(200, big), CannedReply::Then::keep_open, {}},
       {"response_too_large"}},
      {"chunked body over the cap",
       {chunked_big, CannedReply::Then::keep_open, {}},
       {"response_too_large"}},
      {"garbage instead of a status line",
       {"SPLAT\r\n\r\n", CannedReply::Then::close, {}},
       {"invalid_response"}},
  };
  CannedServer server;
  SkyloomApi api("PC", server.base_url(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.reply(row.reply);
    LogCapture log;
    const std::string message = unavailable_message(api);
    EXPECT_FALSE(message.empty());
    const auto trail = api.last_request();
    EXPECT_EQ(trail.at("status"), "network error");
    EXPECT_THAT(row.kinds, ::testing::Contains(trail.at("failure")));
    EXPECT_THAT(log.lines(),
                ElementsAre("WARNING API GET " + std::string(ACTIVE) + " failed: " + message));
  }
}

TEST(ApiTransportFailures, AnswersAtTheCapAndChunkedAnswersArrive) {
  CannedServer server;
  SkyloomApi api("PC", server.base_url(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  // Exactly the cap: a JSON object padded to 4 MiB.
  const std::string prefix = R"({"status":"accepted","pad":")";
  const std::string padded =
      prefix + std::string(platform::MAX_RESPONSE_BODY_BYTES - prefix.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), platform::MAX_RESPONSE_BODY_BYTES);
  server.reply(json_response(200, padded));
  EXPECT_EQ(api.send_telemetry(TOKEN, {}).status, TelemetryStatus::accepted);

  server.reply(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "e\r\n{\"status\":\"acc\r\na\r\nepted\",\"er\r\na\r\nror\":\"n7\"}\r\n0\r\n\r\n");
  EXPECT_EQ(api.send_telemetry(TOKEN, {}).summary(), "200 accepted (n7)");
}

TEST(ApiTransportFailures, NothingListening) {
  int port = 0;
  {
    CannedServer closed;
    port = closed.port();
  }
  SkyloomApi api("PC", "http://127.0.0.1:" + std::to_string(port),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  LogCapture log;
  const std::string message = unavailable_message(api);
  EXPECT_EQ(api.last_request().at("status"), "network error");
  EXPECT_EQ(api.last_request().at("failure"), "cannot_connect");
  EXPECT_THAT(log.lines(),
              ElementsAre("WARNING API GET " + std::string(ACTIVE) + " failed: " + message));
}

TEST(ApiTransportFailures, ASilentServerTimesOut) {
  CannedServer server;
  server.reply({"", CannedReply::Then::hang, {}});
  // Headers sent, then silence in the middle of the body.
  server.reply({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{",
                CannedReply::Then::hang,
                {}});
  SkyloomApi api("PC", server.base_url(),
                 platform::make_http_transport({2.0, 1.0, config::EXCHANGE_DEADLINE_S}));
  for (int i = 0; i < 2; ++i) {
    LogCapture log;
    EXPECT_EQ(unavailable_message(api), "request timed out");
    const auto trail = api.last_request();
    EXPECT_EQ(trail.at("status"), "timeout");
    EXPECT_EQ(trail.at("failure"), "request timed out");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0],
                StartsWith("WARNING API GET " + std::string(ACTIVE) + " timed out: "));
  }
}

// Records what reaches it; answers every exchange with 200 {}.
class RecordingTransport final : public platform::HttpTransport {
 public:
  platform::HttpResult exchange(const platform::HttpRequest& request) override {
    urls.push_back(request.url);
    return platform::HttpResponse{200, {{"Content-Type", "application/json"}}, "{}"};
  }
  std::vector<std::string> urls;
};

TEST(ApiInsecureAddress, PlainHttpOnlyToThisMachine) {
  struct Row {
    std::string base;
    std::optional<std::string> refused_host;
    bool two_hosts = false;
  };
  const std::vector<Row> rows = {
      {"https://api.corvane.com", std::nullopt},
      {"http://127.0.0.1:8080", std::nullopt},
      {"http://127.255.0.9", std::nullopt},
      {"http://localhost:5000/", std::nullopt},
      {"HTTP://LocalHost", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
      {"http://api.corvane.com", "api.corvane.com"},
      {"HTTP://Api.Corvane.com:80", "Api.Corvane.com"},
      {"http://10.0.0.7:8080", "10.0.0.7"},
      {"http://127.0.0.1.example.com", "127.0.0.1.example.com"},
      {"http://127.0.0.1@example.com", "example.com"},
      {"http://128.0.0.1", "128.0.0.1"},
      // A leading zero: a name to look up for URL parsers that read it as octal.
      {"http://127.0.0.08:18", "127.0.0.08"},
      {"http://0127.0.0.1", "0127.0.0.1"},
      {"http://127.0.-0.80", "127.0.-0.80"},
      {"http://[::2]", "[::2]"},
      // WinHTTP and browsers read a backslash as the path's start, libcurl as part of the user
      // name: "evil" is the host to one of them.
      {"http://evil\\@127.0.0.1", std::nullopt, true},
      {"http://127.0.0.1\\@evil", std::nullopt, true},
      {"https://api.corvane.com\\@evil.example", std::nullopt, true},
      // Read as plain http by libcurl's parser, though without "//".
      {"http:/api.corvane.com", "http:/api.corvane.com/api/public/skyloom/telemetry"},
      {" http://api.corvane.com", "api.corvane.com"},
      {"ftp://127.0.0.1", "127.0.0.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base);
    auto transport = std::make_shared<RecordingTransport>();
    SkyloomApi api("PC", row.base, transport);
    LogCapture log;
    if (!row.refused_host && !row.two_hosts) {
      EXPECT_NO_THROW(api.send_telemetry(TOKEN, {}));
      EXPECT_EQ(transport->urls.size(), 1u);
      continue;
    }
    const std::string expected =
        row.two_hosts
            ? "refusing to send the device token to an address that names two hosts: " + row.base +
                  "/api/public/skyloom/telemetry"
            : "refusing to send the device token over an unencrypted connection to " +
                  *row.refused_host;
    try {
      api.send_telemetry(TOKEN, {});
      ADD_FAILURE() << "sent";
    } catch (const ApiUnavailable& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_TRUE(transport->urls.empty());
    EXPECT_EQ(api.last_request().at("status"), "network error");
    EXPECT_EQ(api.last_request().at("failure"), "insecure address");
    EXPECT_THAT(log.lines(),
                ElementsAre("WARNING API POST /api/public/skyloom/telemetry failed: " + expected));
  }
}

// What the packaged executable allows, beside a development build.
TEST(ApiInsecureAddress, ThePackagedBuildSendsTheTokenOverHttpsOnly) {
  struct Row {
    const char* url;
    bool development;
    bool packaged;
  };
  const Row rows[] = {
      {"https://api.corvane.com/api/public/skyloom/heartbeat", true, true},
      {"HTTPS://127.0.0.1:8443/x", true, true},
      {"http://127.0.0.1:8080/x", true, false},
      {"http://localhost/x", true, false},
      {"http://[::1]:8080/x", true, false},
      {"http://api.corvane.com/x", false, false},
      {"http://evil\\@127.0.0.1/x", false, false},
      {"https://api.corvane.com\\@evil.example/x", false, false},
      {"ftp://127.0.0.1/x", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(address::allows_token(row.url, true), row.development);
    EXPECT_EQ(address::allows_token(row.url, false), row.packaged);
  }
  EXPECT_EQ(address::PLAIN_HTTP_TO_THIS_MACHINE, !config::PACKAGED_BUILD);
}

TEST(ApiConcurrency, TwoThreadsShareOneClient) {
  CannedServer server;
  constexpr int ROUNDS = 15;
  for (int i = 0; i < 2 * ROUNDS; ++i) {
    server.reply(json_response(200, R"({"active_flight":null,"status":"accepted"})"));
  }
  SkyloomApi api("PC", server.base_url(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  const std::set<std::string> endpoints = {
      "POST " + server.base_url() + "/api/public/skyloom/telemetry",
      "GET " + server.base_url() + ACTIVE};
  const std::regex clock(R"(\d\d:\d\d:\d\d)");

  std::atomic<bool> done{false};
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (!done) {
      const auto trail = api.last_request();
      if (trail.empty()) continue;
      const bool whole = trail.size() == 4 && endpoints.count(trail.at("endpoint")) == 1 &&
                         std::regex_match(trail.at("started"), clock) &&
                         (trail.at("status") == "in flight" || trail.at("status") == "HTTP 200") &&
                         trail.at("failure") == "none";
      if (!whole) torn.push_back(json(trail).dump());
    }
  });
  std::thread uploader([&] {
    for (int i = 0; i < ROUNDS; ++i)
      api.send_telemetry("crvn_dev_uploader0001", {});
  });
  std::thread poller([&] {
    for (int i = 0; i < ROUNDS; ++i)
      api.active_flight("crvn_dev_poller000002");
  });
  uploader.join();
  poller.join();
  done = true;
  reader.join();

  EXPECT_TRUE(torn.empty()) << torn.front();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u * ROUNDS);
  for (const auto& request : requests) {
    // Each exchange carries its own thread's headers.
    EXPECT_EQ(request.header("Authorization"), request.method == "GET"
                                                   ? "Bearer crvn_dev_poller000002"
                                                   : "Bearer crvn_dev_uploader0001");
  }
}

TEST(ApiSecrecy, TheTokenAppearsInNoLogTrailOrMessage) {
  // No device-token prefix, so the log's masking cannot hide a leak.
  const std::string secret = "plain-secret-73e1c0de";
  CannedServer server;
  const std::vector<std::string> replies = {
      http_response(302, "", {{"Location", "https://web.example/login"}}),
      json_response(401, R"({"error":"no"})"),
      http_response(401, "x", {{"Content-Type", "text/plain"}}),
      json_response(404, R"({"error":"gone"})"),
      http_response(500),
      http_response(200, "nope"),
  };
  for (const auto& reply : replies)
    server.reply(reply);
  // The reset comes on a fresh connection: a client may re-send a request once when a reused
  // keep-alive connection dies before the answer.
  server.reply(json_response(429, "{}"), CannedReply::Then::close);
  server.reply("", CannedReply::Then::reset);
  SkyloomApi api("PC", server.base_url(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  LogCapture log;
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < replies.size() + 2; ++i) {
    try {
      api.heartbeat(secret, true, true, "streaming", std::nullopt);
    } catch (const std::exception& e) {
      seen.push_back(e.what());
    }
    for (const auto& [key, value] : api.last_request())
      seen.push_back(key + "=" + value);
  }
  for (const auto& line : log.lines())
    seen.push_back(line);
  for (const auto& trace : log.traces())
    seen.push_back(trace);
  EXPECT_GE(seen.size(), 40u);
  for (const auto& text : seen)
    EXPECT_THAT(text, ::testing::Not(HasSubstr(secret))) << text;
  EXPECT_EQ(server.requests().size(), replies.size() + 2);
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer " + secret);
}

// A kept-alive connection the server dropped costs one resend on a new connection and no failure;
// a request that fails on a new connection is never resent, nor one the server may have acted on.
TEST(ApiKeptAliveConnections, ADroppedReusedConnectionIsResentOnceOnANewOne) {
  using Then = CannedReply::Then;
  struct Row {
    const char* name;
    std::vector<CannedReply> replies;  // the first exchange's answer, then what the second meets
    bool repeatable;
    bool second_succeeds;
    std::size_t requests;  // requests the server read over both exchanges
    // Connections it accepted; nothing where the platforms differ.
    std::optional<std::size_t> connections;
  };
  const auto ok = [](std::string body, Then then) {
    return CannedReply{json_response(200, body), then, {}};
  };
  const std::vector<Row> rows = {
      {"dropped after one answer: one resend, answered",
       {ok("{\"n\":1}", Then::drop_next_request), ok("{\"n\":2}", Then::keep_open)},
       true,
       true,
       3,
       2},
      {"the resend on the new connection fails too: reported, not sent a third time",
       {ok("{\"n\":1}", Then::drop_next_request), {"", Then::reset, {}}},
       true,
       false,
       3,
       2},
      {"still open: reused, nothing resent",
       {ok("{\"n\":1}", Then::keep_open), ok("{\"n\":2}", Then::keep_open)},
       true,
       true,
       2,
       1},
      // A pairing the server took before the connection broke used up its code: the failure is
      // reported, never sent again. libcurl sends it on a new connection (which the server resets
      // here), WinHTTP on the kept one.
      {"a pairing on a reset reused connection reaches the server once",
       {ok("{\"n\":1}", Then::drop_next_request), {"", Then::reset, {}}},
       false,
       false,
       2,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CannedServer server;
    for (const auto& reply : row.replies)
      server.reply(reply);
    const auto transport = platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS);
    const platform::HttpRequest request{
        "POST",
        server.base_url() + (row.repeatable ? "/api/public/skyloom/heartbeat" : PAIR),
        {{"Content-Type", "application/json"}},
        "{}",
        row.repeatable,
        std::nullopt};
    const auto first = transport->exchange(request);
    ASSERT_TRUE(std::holds_alternative<platform::HttpResponse>(first));
    const auto second = transport->exchange(request);
    if (row.second_succeeds) {
      ASSERT_TRUE(std::holds_alternative<platform::HttpResponse>(second));
      EXPECT_EQ(std::get<platform::HttpResponse>(second).body, "{\"n\":2}");
    } else {
      ASSERT_TRUE(std::holds_alternative<platform::HttpFailure>(second));
      // Wine's WinHTTP calls an answer that never came an invalid one.
      EXPECT_THAT(std::get<platform::HttpFailure>(second).kind,
                  ::testing::AnyOf("connection_error", "invalid_response"));
    }
    EXPECT_EQ(server.requests().size(), row.requests);
    for (const auto& seen : server.requests())
      EXPECT_EQ(seen.body, "{}");
    if (row.connections) {
      EXPECT_EQ(server.connections(), *row.connections);
    }
  }
}

// Which operations the client lets the transport send twice, and the pairing's shorter bound.
TEST(ApiKeptAliveConnections, OnlyPairingIsNeverRepeated) {
  struct Capturing final : platform::HttpTransport {
    platform::HttpResult exchange(const platform::HttpRequest& request) override {
      seen.push_back(request);
      return platform::HttpResponse{
          200, {{"Content-Type", "application/json"}}, R"({"device_token":"crvn_dev_x"})"};
    }
    std::vector<platform::HttpRequest> seen;
  };
  const auto transport = std::make_shared<Capturing>();
  SkyloomApi api("PC", "https://api.example", transport);
  api.pair("ABC-123");
  api.heartbeat(TOKEN, true, true, "streaming", std::nullopt);
  api.active_flight(TOKEN);
  sim::Sample sample;
  sample.recorded_at = "2026-01-01T00:00:00Z";
  api.send_telemetry(TOKEN, {sample});
  ASSERT_EQ(transport->seen.size(), 4u);
  EXPECT_FALSE(transport->seen[0].repeatable);
  EXPECT_EQ(transport->seen[0].deadline_s, config::PAIR_EXCHANGE_DEADLINE_S);
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(transport->seen[i].url);
    EXPECT_TRUE(transport->seen[i].repeatable);
    EXPECT_EQ(transport->seen[i].deadline_s, std::nullopt);
  }
}

// The door itself: the streaming connection was dropped by the service, then the user pairs.
TEST(ApiKeptAliveConnections, APairingAfterADroppedConnectionReachesTheServiceOnce) {
  CannedServer server;
  server.reply({json_response(200, "{}"), CannedReply::Then::drop_next_request, {}});
  server.reply(json_response(200, R"({"device_token":"crvn_dev_issuedtothefirst1"})"));
  SkyloomApi api("PC", server.base_url(),
                 platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  LogCapture log;
  api.active_flight(TOKEN);
  try {
    // libcurl sends it on a new connection, where it is answered.
    EXPECT_EQ(api.pair("ABC-123"), "crvn_dev_issuedtothefirst1");
  } catch (const ApiUnavailable&) {
    // WinHTTP sends it on the dropped one, and reports the failure.
    EXPECT_EQ(api.last_request().at("status"), "network error");
  }
  std::size_t pairings = 0;
  for (const auto& seen : server.requests())
    pairings += seen.target == PAIR ? 1 : 0;
  EXPECT_EQ(pairings, 1u);
}

// A caller with less time than the transport bounds the exchange itself.
// A request's own cap on the answer's body: the update feed's requests are held to a few KiB. Both
// a declared length above it and a chunked answer that grows past it fail as too large.
TEST(ApiTransportFailures, ARequestsOwnBodyCapHoldsWithAndWithoutALength) {
  const auto transport = platform::make_http_transport({8.0, 15.0, 30.0});
  const std::string body(100, 'x');
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + body + "\r\n0\r\n\r\n";
  const struct {
    const char* name;
    std::string reply;
    std::size_t cap;
    bool fits;
  } rows[] = {
      {"length at the cap", http_response(200, body), 100, true},
      {"length a byte above", http_response(200, body), 99, false},
      {"chunked at the cap", chunked, 100, true},
      {"chunked a byte above", chunked, 99, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CannedServer server;
    server.reply(row.reply);
    platform::HttpRequest request{"GET", server.base_url() + "/sky-loom/updates/stable.json"};
    request.max_body_bytes = row.cap;
    const auto result = transport->exchange(request);
    if (row.fits) {
      ASSERT_TRUE(std::holds_alternative<platform::HttpResponse>(result));
      EXPECT_EQ(std::get<platform::HttpResponse>(result).body, body);
    } else {
      ASSERT_TRUE(std::holds_alternative<platform::HttpFailure>(result));
      EXPECT_EQ(std::get<platform::HttpFailure>(result).kind, "response_too_large");
    }
  }
}

TEST(ApiTransportFailures, ARequestsOwnDeadlineEndsTheExchange) {
  CannedServer server;
  server.reply({json_response(200, "{}"), CannedReply::Then::keep_open, std::chrono::seconds(3)});
  const auto transport = platform::make_http_transport({8.0, 15.0, 30.0});
  const auto result = transport->exchange({"POST", server.base_url() + PAIR, {}, "{}", false, 1.0});
  ASSERT_TRUE(std::holds_alternative<platform::HttpFailure>(result));
  EXPECT_TRUE(std::get<platform::HttpFailure>(result).timed_out);
}

TEST(ApiKeptAliveConnections, AFailureOnANewConnectionIsNotResent) {
  CannedServer server;
  server.reply({"", CannedReply::Then::reset, {}});
  SkyloomApi api("PC", server.base_url(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  LogCapture log;
  unavailable_message(api);
  EXPECT_EQ(api.last_request().at("failure"), "connection_error");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(ApiKeptAliveConnections, ADroppedConnectionShowsNoFailure) {
  CannedServer server;
  server.reply({json_response(200, "{}"), CannedReply::Then::drop_next_request, {}});
  server.reply(json_response(200, "{}"));
  SkyloomApi api("PC", server.base_url(),
                 platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  LogCapture log;
  api.active_flight(TOKEN);
  api.active_flight(TOKEN);
  EXPECT_EQ(api.last_request().at("status"), "HTTP 200");
  EXPECT_THAT(log.lines(), ::testing::Each(::testing::Not(StartsWith("WARNING"))));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(ApiKeptAliveConnections, DroppingConnectionsMakesTheNextExchangeOpenANewOne) {
  CannedServer server;
  server.reply(json_response(200, "{}"));
  server.reply(json_response(200, "{}"));
  const auto transport = platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS);
  const platform::HttpRequest request{
      "GET", server.base_url() + ACTIVE, {}, std::nullopt, true, std::nullopt};
  ASSERT_TRUE(std::holds_alternative<platform::HttpResponse>(transport->exchange(request)));
  transport->drop_connections();
  ASSERT_TRUE(std::holds_alternative<platform::HttpResponse>(transport->exchange(request)));
  EXPECT_EQ(server.requests().size(), 2u);
#ifndef _WIN32
  // Wine's WinHTTP pools connections for the whole process, not per session, so under Wine the
  // new session may still pick up the old connection.
  EXPECT_EQ(server.connections(), 2u);
#endif
}

// After a wake from sleep the server has often dropped the connection kept before it. Where the
// platform still sends the next request on that connection (Wine pools them for the whole
// process), its failure is resent once on a new connection; elsewhere the request goes out on a
// new connection at once.
TEST(ApiKeptAliveConnections, AfterDroppingConnectionsTheOldConnectionsFailureIsResent) {
  CannedServer server;
  server.reply({json_response(200, "{\"n\":1}"), CannedReply::Then::drop_next_request, {}});
  server.reply(json_response(200, "{\"n\":2}"));
  const auto transport = platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS);
  const platform::HttpRequest request{
      "GET", server.base_url() + ACTIVE, {}, std::nullopt, true, std::nullopt};
  ASSERT_TRUE(std::holds_alternative<platform::HttpResponse>(transport->exchange(request)));
  transport->drop_connections();
  const auto second = transport->exchange(request);
  ASSERT_TRUE(std::holds_alternative<platform::HttpResponse>(second))
      << std::get<platform::HttpFailure>(second).text;
  EXPECT_EQ(std::get<platform::HttpResponse>(second).body, "{\"n\":2}");
  // Two requests on a new connection, or three when the old one was tried first; never more.
  EXPECT_LE(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace corvane_skyloom
