// The development service's decisions, driven directly with a controlled clock.
#include "dev_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace skyloom_devserver {
namespace {

using json = nlohmann::json;

// Drives the service without a network or real time: its clock reads clock_, which moves only when
// a test adds to it, so expiry can be checked at exact moments.
class DevServiceTest : public ::testing::Test {
 protected:
  DevServiceTest() : service_(DevService::Options{false, [this] { return clock_; }}) {}

  // Sends one request straight to the service and returns the parsed body. A null body is sent as
  // empty text, and an empty token sends no Authorization header at all. The full response and its
  // log line stay in last_ and last_line_ for checks the JSON cannot answer, until the next call
  // replaces them.
  json call(const std::string& method, const std::string& path, const json& body = nullptr,
            const std::string& token = "", int* status = nullptr) {
    Request request{
        method, path, {{"Content-Type", "application/json"}}, body.is_null() ? "" : body.dump()};
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    last_ = service_.handle(request);
    last_line_ = DevService::log_line(request, last_);
    if (status != nullptr) *status = last_.status;
    // Parsing without exceptions: a body that is not JSON, as the non_json fault produces, gives a
    // discarded value instead of ending the test.
    return json::parse(last_.body, nullptr, false);
  }

  // Pairs through the public endpoint like a device would, so this request also shows up among
  // those the service has received. If pairing fails there is no token string to convert, and the
  // exception fails the test.
  std::string paired_token() {
    const std::string code = service_.issue_pairing_code();
    return call("POST", "/api/public/skyloom/pair", {{"pairing_code", code}})["device_token"];
  }

  // Declared before service_, whose options capture a way to read it, so that it has its value
  // before the service is constructed.
  double clock_ = 1000.0;
  DevService service_;
  Response last_;
  std::string last_line_;
};

// All three codes are issued at the same moment, so their different outcomes come only from use
// and from the clock.
TEST_F(DevServiceTest, PairingCodesAreSingleUseAndExpire) {
  const std::string fresh = service_.issue_pairing_code();
  const std::string stale = service_.issue_pairing_code();
  const std::string boundary = service_.issue_pairing_code();
  clock_ += 599.0;
  struct Row {
    std::string code;
    int status;
  };
  int status = 0;
  std::string lower = fresh;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(c));
  // Sent in lower case with a leading space: a code typed by hand that way must still be accepted.
  const json first =
      call("POST", "/api/public/skyloom/pair", {{"pairing_code", " " + lower}}, "", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(first["device_token"].get<std::string>().rfind("crvn_dev_", 0), 0u);
  // The nine characters of the prefix, then 32 more.
  EXPECT_EQ(first["device_token"].get<std::string>().size(), 9u + 32u);

  // The code is still within its lifetime here, so the refusal comes from its earlier use alone.
  call("POST", "/api/public/skyloom/pair", {{"pairing_code", fresh}}, "", &status);
  EXPECT_EQ(status, 401);  // used
  call("POST", "/api/public/skyloom/pair", {{"pairing_code", stale}}, "", &status);
  EXPECT_EQ(status, 200);  // 599 s old
  // Brings the age to exactly 600 s. The limit itself is already too old: 599 s passes and 600 s
  // does not.
  clock_ += 1.0;
  const json expired =
      call("POST", "/api/public/skyloom/pair", {{"pairing_code", boundary}}, "", &status);
  EXPECT_EQ(status, 401);  // 600 s old
  EXPECT_EQ(expired["error"], "Pairing code is invalid or has expired");
  // A request without the field is malformed (400), unlike a wrong or expired code (401).
  call("POST", "/api/public/skyloom/pair", json::object(), "", &status);
  EXPECT_EQ(status, 400);
}

// Follows one flight through the answers a device sees: no flight, a flight it has not been told
// of, samples accepted, and completion at touchdown. The steps build on each other, so their order
// matters.
TEST_F(DevServiceTest, AFlightIsStreamedToItsTouchdown) {
  const std::string token = paired_token();
  int status = 0;
  EXPECT_TRUE(call("POST", "/api/public/skyloom/heartbeat", {{"status", "connected"}},
                   token)["active_flight"]
                  .is_null());
  EXPECT_EQ(
      call("POST", "/api/public/skyloom/telemetry", {{"samples", json::array()}}, token)["status"],
      "no_active_flight");

  const json created = call("POST", "/control/flights", {{"dep_icao", "EDDF"}});
  const std::string id = created["flight"]["id"];
  // The device has not been told of the flight yet.
  EXPECT_EQ(
      call("POST", "/api/public/skyloom/telemetry", {{"samples", json::array()}}, token)["status"],
      "flight_mismatch");
  // This poll is what tells the device of the flight. The same kind of upload that was a mismatch
  // just before is accepted from here on.
  const json polled = call("GET", "/api/public/skyloom/active-flight", nullptr, token, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(polled["active_flight"]["id"], id);
  EXPECT_EQ(polled["active_flight"]["dep_icao"], "EDDF");

  // The second trace repeats the first and adds one value, so consecutive samples overlap as they
  // would in a growing trace.
  const json airborne = json::array({{{"on_ground", false}, {"vs_airborne", {-400, -300}}},
                                     {{"on_ground", false}, {"vs_airborne", {-400, -300, -200}}}});
  const json first = call("POST", "/api/public/skyloom/telemetry", {{"samples", airborne}}, token);
  EXPECT_EQ(first["status"], "accepted");
  EXPECT_EQ(first["accepted"], 2);
  EXPECT_EQ(first["flight_completed"], false);

  // Touchdown: the mean of the trace's last three values, (-300 - 200 - 130) / 3 = -210.
  const json touchdown = json::array(
      {{{"on_ground", true}, {"vs_airborne", {-400, -300, -200, -130}}}, {{"on_ground", true}}});
  const json landed =
      call("POST", "/api/public/skyloom/telemetry", {{"samples", touchdown}}, token);
  EXPECT_EQ(landed["status"], "accepted");
  EXPECT_EQ(landed["flight_completed"], true);
  EXPECT_EQ(landed["landing_rate_fpm"], -210);
  // Only the touchdown sample counts; the ground sample after it is not taken, since the flight is
  // already complete. With the two airborne samples that makes the three stored ones checked at
  // the end.
  EXPECT_EQ(landed["accepted"], 1);
  // A completed flight is no longer offered to the device, though the control side still lists it
  // with its samples.
  EXPECT_TRUE(
      call("GET", "/api/public/skyloom/active-flight", nullptr, token)["active_flight"].is_null());
  const json flights = call("GET", "/control/flights");
  EXPECT_EQ(flights["flights"][0]["state"], "completed");
  EXPECT_EQ(flights["flights"][0]["samples"].size(), 3u);
}

// Completion depends on the change from airborne to ground, not on the presence of a vertical
// speed trace.
TEST_F(DevServiceTest, ATouchdownWithoutTraceCompletesWithoutRate) {
  const std::string token = paired_token();
  call("POST", "/control/flights", json::object());
  // The answer is not needed, but without this poll the uploads below would be answered as a
  // mismatch.
  call("GET", "/api/public/skyloom/active-flight", nullptr, token);
  // A ground-only run (taxi) completes nothing.
  EXPECT_EQ(call("POST", "/api/public/skyloom/telemetry", {{"samples", {{{"on_ground", true}}}}},
                 token)["flight_completed"],
            false);
  // One upload holds both sides of the change, so the touchdown is found within a single batch.
  const json landed = call("POST", "/api/public/skyloom/telemetry",
                           {{"samples", {{{"on_ground", false}}, {{"on_ground", true}}}}}, token);
  EXPECT_EQ(landed["flight_completed"], true);
  // With no trace there is nothing to average, and the field is left out rather than sent as zero
  // or null.
  EXPECT_FALSE(landed.contains("landing_rate_fpm"));
}

TEST_F(DevServiceTest, TokensAreCheckedAndRevocable) {
  const std::string token = paired_token();
  int status = 0;
  // Three ways to fail: no header at all, a token with the right prefix that was not issued, and
  // an issued token with one character added. The last one shows that the whole token is compared,
  // not just its beginning.
  for (const std::string& bad : {std::string(), std::string("crvn_dev_unknown"), token + "x"}) {
    call("GET", "/api/public/skyloom/active-flight", nullptr, bad, &status);
    EXPECT_EQ(status, 401) << bad;
  }
  call("GET", "/api/public/skyloom/active-flight", nullptr, token, &status);
  EXPECT_EQ(status, 200);
  // The answer is the number of tokens revoked. The same token was accepted just before, so the
  // 401 that follows is due to this call.
  EXPECT_EQ(call("POST", "/control/revoke", {{"token", token}})["revoked"], 1);
  const json refused = call("GET", "/api/public/skyloom/active-flight", nullptr, token, &status);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(refused["error"], "Device token is invalid or revoked");
}

// Covers both ways a fault ends, after a number of requests or after a time, and then each
// remaining kind once.
TEST_F(DevServiceTest, FaultsByCountAndByTime) {
  const std::string token = paired_token();
  call("POST", "/control/faults", {{"kind", "rate_limit"}, {"retry_after_ms", 2500}, {"count", 2}});
  call("POST", "/control/faults", {{"kind", "status"}, {"status", 500}});
  int status = 0;
  // Faults are used up in the order they were added: two rate limits, then the single 500 (no
  // count means once), then normal service again.
  for (int expected : {429, 429, 500, 200}) {
    const json body = call("GET", "/api/public/skyloom/active-flight", nullptr, token, &status);
    EXPECT_EQ(status, expected);
    if (expected == 429) {
      EXPECT_EQ(body["retry_after_ms"], 2500);
    }
  }

  // Starts at clock 1000 and lasts 5 s however many requests come. It still applies at 4.9 s and
  // is over at 5.0 s, so the end is exclusive.
  call("POST", "/control/faults", {{"kind", "redirect"}, {"for_s", 5.0}});
  call("GET", "/api/public/skyloom/active-flight", nullptr, token, &status);
  EXPECT_EQ(status, 302);
  clock_ += 4.9;
  call("GET", "/api/public/skyloom/active-flight", nullptr, token, &status);
  EXPECT_EQ(status, 302);
  clock_ += 0.1;
  call("GET", "/api/public/skyloom/active-flight", nullptr, token, &status);
  EXPECT_EQ(status, 200);

  struct Row {
    json fault;
    int status;
    std::string content_type;
    bool drop;
    int delay_ms;
  };
  // Each row gives a fault and the response fields it must change. Drop and delay leave status and
  // content type as they were and appear only in their own fields.
  const std::vector<Row> rows = {
      {{{"kind", "non_json"}}, 200, "text/html", false, 0},
      {{{"kind", "unauthorized"}}, 401, "application/json", false, 0},
      {{{"kind", "status"}, {"status", 503}}, 503, "application/json", false, 0},
      {{{"kind", "drop"}}, 200, "application/json", true, 0},
      {{{"kind", "delay"}, {"delay_ms", 40}}, 200, "application/json", false, 40},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault.dump());
    // Given without a count, so the one request after it uses it up and the next row starts with
    // no fault pending.
    call("POST", "/control/faults", row.fault);
    call("GET", "/api/public/skyloom/active-flight", nullptr, token, &status);
    EXPECT_EQ(last_.status, row.status);
    EXPECT_EQ(last_.content_type, row.content_type);
    EXPECT_EQ(last_.drop, row.drop);
    EXPECT_EQ(last_.delay_ms, row.delay_ms);
  }
  // Faults apply to the service's endpoints only; control requests pass.
  call("POST", "/control/faults", {{"kind", "status"}, {"status", 500}});
  // The 500 added just before is still waiting, and this request passes it by.
  call("GET", "/control/flights", nullptr, "", &status);
  EXPECT_EQ(status, 200);
}

TEST_F(DevServiceTest, WhatArrivedIsShownWithoutTokens) {
  const std::string token = paired_token();
  call("POST", "/api/public/skyloom/heartbeat", {{"status", "connecting"}}, token);
  // The log keeps the token's prefix and its last four characters, enough to tell devices apart
  // without revealing the token.
  EXPECT_EQ(last_line_, "POST /api/public/skyloom/heartbeat 200 crvn_dev_\u2026" +
                            token.substr(token.size() - 4));
  const json received = call("GET", "/control/received");
  // Searching the whole text catches the token anywhere in the answer, not just in the fields
  // checked below.
  const std::string text = received.dump();
  EXPECT_EQ(text.find(token), std::string::npos);
  // The pairing and the heartbeat. The control request that asks for the list is not in it.
  ASSERT_EQ(received["requests"].size(), 2u);
  EXPECT_EQ(received["requests"][1]["path"], "/api/public/skyloom/heartbeat");
  EXPECT_EQ(received["requests"][1]["body"]["status"], "connecting");
  EXPECT_FALSE(received["requests"][1]["headers"].contains("Authorization"));
  EXPECT_EQ(received["requests"][1]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(received["devices"][0]["last_heartbeat"]["status"], "connecting");
  // Driven without an HTTP front: no connections to count or drop.
  EXPECT_EQ(received["connections"],
            json({{"accepted", 0}, {"open", 0}, {"unanswered", 0}, {"at_request_limit", 0}}));
  EXPECT_EQ(call("POST", "/control/drop-connections")["dropped"], 0);
  int status = 0;
  // An unknown value for "when" is refused instead of being treated as the default.
  call("POST", "/control/drop-connections", {{"when", "later"}}, "", &status);
  EXPECT_EQ(status, 400);
}

}  // namespace
}  // namespace skyloom_devserver

namespace {

using namespace skyloom_devserver;

// Each row asks for one path and expects either a file of the folder, byte for byte, or a 404.
// Other methods and paths leading out of the folder get the same 404 as a file that does not
// exist.
TEST(DevServiceUpdates, ServesPlainFileNamesFromItsFolderOnly) {
  skyloom_test::TempDir folder;
  skyloom_test::write_file(folder.path() / "stable.json", "{\"version\": \"1.3.0\"}\n");
  // The length is given because the content has a zero byte, which would otherwise end the string
  // after two characters. It checks that binary files arrive whole.
  skyloom_test::write_file(folder.path() / "CorvaneSkyloom-1.3.0-setup.exe",
                           std::string("MZ\0\1", 4));
  // This file really exists one level up, so the 404 for the two paths that point to it shows a
  // refusal, not a lack of the file.
  skyloom_test::write_file(folder.path().parent_path() / "outside.json", "secret");
  DevService::Options options;
  options.updates_folder = folder.path().string();
  DevService service(options);
  const struct {
    std::string method;
    std::string path;
    int status;
    std::string body;
  } rows[] = {
      {"GET", "/sky-loom/updates/stable.json", 200, "{\"version\": \"1.3.0\"}\n"},
      {"GET", "/sky-loom/updates/CorvaneSkyloom-1.3.0-setup.exe", 200, std::string("MZ\0\1", 4)},
      {"GET", "/sky-loom/updates/stable.json.sig", 404, ""},
      {"POST", "/sky-loom/updates/stable.json", 404, ""},
      {"GET", "/sky-loom/updates/../outside.json", 404, ""},
      {"GET", "/sky-loom/updates/..%2Foutside.json", 404, ""},
      {"GET", "/sky-loom/updates/.hidden", 404, ""},
      {"GET", "/sky-loom/updates/", 404, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    const Response response = service.handle(Request{row.method, row.path, {}, "", -1});
    EXPECT_EQ(response.status, row.status);
    // The empty body in the 404 rows is a filler and is not compared.
    if (row.status == 200) EXPECT_EQ(response.body, row.body);
  }
  // With default options no updates folder is set, and even a name that was served above is not
  // found.
  DevService without;
  EXPECT_EQ(without.handle(Request{"GET", "/sky-loom/updates/stable.json", {}, "", -1}).status,
            404);
  // Written beside the temporary folder rather than in it, so it is removed separately.
  std::filesystem::remove(folder.path().parent_path() / "outside.json");
}

}  // namespace
