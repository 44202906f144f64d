// A hostile or broken service against the real client and the real transport of the platform
// (libcurl natively, WinHTTP under Wine): answers nested too deep, too wide, drip-fed, tokens that
// would add a header line or keep a tail out of the masking, and an "error" of megabytes. Each
// ends in its classified failure well before a hostile server would let go, without a crash,
// and without any token in a log line, trace, trail or message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/pairing.h"
#include "corvane_skyloom/text.h"
#include "support/canned_server.h"
#include "support/log_capture.h"

namespace corvane_skyloom {
namespace {

using skyloom_test::CannedReply;
using skyloom_test::CannedServer;
using skyloom_test::http_response;
using skyloom_test::json_response;
using ::testing::HasSubstr;

constexpr const char* TOKEN = "crvn_dev_HostileCaseToken0042";

// Deep enough to overflow a thread's stack in a recursive parser or printer: 30,000 levels.
std::string deep_answer() {
  return "{\"active_flight\":" + std::string(30000, '[') + std::string(30000, ']') + "}";
}

// Nearly 4 MiB holding 400,000 keys: a few seconds of work per thousand keys in an ordered map.
std::string wide_answer() {
  std::string body = "{";
  for (int i = 0; i < 400000; ++i) {
    if (i > 0) body += ',';
    // Keys in base 36 keep the body under the transport's size cap.
    std::string key;
    for (int n = i; n > 0 || key.empty(); n /= 36)
      key += "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    body += "\"" + key + "\":0";
  }
  return body + "}";
}

// An "error" just under the answer cap, with the request's own token at its end.
std::string huge_error_answer() {
  const std::size_t room = platform::MAX_RESPONSE_BODY_BYTES - 200;
  return "{\"error\":\"" + std::string(room, 'E') + TOKEN + "\"}";
}

struct Seen {
  std::string message;  // the error's text or the pairing outcome's message
  SkyloomApi::Trail trail;
};

struct Row {
  const char* name;
  CannedReply reply;
  // Runs the exchange and returns what the caller sees; failures are caught here.
  std::function<std::string(SkyloomApi&)> call;
  std::string expected_message;  // exact, or, when it ends in "*", its beginning
  std::string expected_failure;  // the trail's "failure"
  std::string hostile_token;     // a token the service handed out, also never shown
};

std::string heartbeat(SkyloomApi& api) {
  try {
    api.heartbeat(TOKEN, true, false, "connected", std::nullopt);
    return "answered";
  } catch (const std::exception& error) {
    return error.what();
  }
}

std::string pairing(SkyloomApi& api) {
  int saves = 0;
  const auto outcome = pairing::attempt_pairing(api, "abc-123", [&](const std::string&) {
    ++saves;
    return std::string("credential-manager");
  });
  EXPECT_EQ(saves, 0) << "a hostile token was stored";
  EXPECT_FALSE(outcome.ok);
  return outcome.message;
}

CannedReply dripped(std::string bytes) {
  CannedReply reply{std::move(bytes), CannedReply::Then::close, {}};
  reply.drip_every = std::chrono::milliseconds(500);
  return reply;
}

TEST(HostileAnswers, EachEndsInItsClassifiedFailure) {
  const std::string hostile_crlf = "crvn_dev_Qzx\r\nX-Qz9: crvn_dev_Wqk8Secret0001";
  const std::string hostile_dot = "crvn_dev_Vqzxk.Hwqzt7Tail0002";
  const std::string slow_body = std::string(200, ' ') + "{}";
  const std::string slow_headers = http_response(
      200, "{}", {{"Content-Type", "application/json"}, {"X-Pad", std::string(100, 'p')}});
  const std::vector<Row> rows = {
      {"nested 30,000 levels deep",
       {json_response(200, deep_answer())},
       heartbeat,
       "Corvane returned a non-JSON response",
       "non-JSON response",
       ""},
      {"400,000 keys",
       {json_response(200, wide_answer())},
       heartbeat,
       "Corvane returned a non-JSON response",
       "non-JSON response",
       ""},
      {"headers drip-fed for a minute", dripped(slow_headers), heartbeat, "request timed out",
       "request timed out", ""},
      {"body drip-fed for a minute", dripped(json_response(200, slow_body)), heartbeat,
       "request timed out", "request timed out", ""},
      {"a 4 MiB error on a refusal",
       {http_response(401, huge_error_answer(), {{"Content-Type", "application/json"}})},
       heartbeat,
       std::string(text::SERVICE_TEXT_MAX_CHARS - 1, 'E') + "\xE2\x80\xA6",
       "unauthorised",
       ""},
      {"a 4 MiB error in an answer",
       {http_response(404, huge_error_answer(), {{"Content-Type", "application/json"}})},
       heartbeat,
       "answered",
       std::string(text::SERVICE_TEXT_MAX_CHARS - 1, 'E') + "\xE2\x80\xA6",
       ""},
      {"a token with CR LF",
       {json_response(200, nlohmann::json{{"device_token", hostile_crlf}}.dump())},
       pairing,
       "Corvane returned an unexpected response.",
       "none",
       hostile_crlf},
      {"a token with a dot",
       {json_response(200, nlohmann::json{{"device_token", hostile_dot}}.dump())},
       pairing,
       "Corvane returned an unexpected response.",
       "none",
       hostile_dot},
  };
  // A short deadline, so that the drip-fed rows end in seconds; per-read time-outs never fire
  // while a byte comes every half second.
  const auto transport = platform::make_http_transport({8.0, 15.0, 2.0});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CannedServer server;
    server.reply(row.reply);
    SkyloomApi api("HOSTILE-PC", server.base_url(), transport);
    skyloom_test::LogCapture log;

    const auto started = std::chrono::steady_clock::now();
    const std::string message = row.call(api);
    const auto took = std::chrono::steady_clock::now() - started;
    // A dripping server would hold the exchange for a minute; the deadline ends it long before.
    EXPECT_LT(took, std::chrono::seconds(20));

    EXPECT_EQ(message, row.expected_message);
    const SkyloomApi::Trail trail = api.last_request();
    EXPECT_EQ(trail.at("failure"), row.expected_failure);

    std::vector<std::string> outputs = log.lines();
    for (const auto& trace : log.traces())
      outputs.push_back(trace);
    outputs.push_back(log.text());
    outputs.push_back(message);
    for (const auto& [key, value] : trail)
      outputs.push_back(value);
    for (const auto& output : outputs) {
      EXPECT_LE(text::utf8_length(output), 2000u);
      // No five characters in a row of any token after its prefix.
      for (const std::string& token : {std::string(TOKEN), row.hostile_token}) {
        if (token.empty()) continue;
        for (std::size_t at = 9; at + 5 <= token.size(); ++at) {
          const std::string piece = token.substr(at, 5);
          if (piece.find_first_of("\r\n.:") != std::string::npos) continue;
          EXPECT_EQ(output.find(piece), std::string::npos)
              << piece << " in " << output.substr(0, 300);
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane_skyloom
