// A client session against the development service over HTTP: pair, learn the flight, stream its
// samples and see it completed with the landing rate; then the faults it can inject.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/platform/http_transport.h"
#include "dev_service.h"
#include "http_front.h"
#include "support/log_capture.h"

namespace skyloom_devserver {
namespace {

using corvane_skyloom::ApiUnavailable;
using corvane_skyloom::AuthError;
using corvane_skyloom::RateLimited;
using corvane_skyloom::SkyloomApi;
using corvane_skyloom::TelemetryAnswer;
using corvane_skyloom::TelemetryStatus;
using corvane_skyloom::sim::Sample;
using json = nlohmann::ordered_json;

// Sets only on_ground; the other fields keep the defaults of Sample. That is enough where a test
// is about the request and its connection, while the landing test fills in altitude and trace
// itself.
Sample airborne() {
  Sample sample;
  sample.on_ground = false;
  return sample;
}

// Runs the service behind a real HTTP front on its own thread, while the test thread reaches the
// same service object directly. Client calls therefore cross a socket, and control calls neither
// open a connection nor disturb the connection counts under test.
class DevServerSession : public ::testing::Test {
 protected:
  DevServerSession() : service_(DevService::Options{true, nullptr}), front_(service_, nullptr) {
    // Port 0 lets the system pick a free port. Binding comes before the thread starts, so port_ is
    // final by the time base() is first used.
    port_ = front_.bind(0);
    // Started in the constructor body, once the members that run() works with are built.
    server_ = std::thread([this] { front_.run(); });
  }
  ~DevServerSession() override {
    // stop() has to come before join(): run() keeps serving until it is told to stop, so joining
    // first would block. Without the join, destroying a thread that is still joinable would end
    // the whole process.
    front_.stop();
    server_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  json control(const std::string& path, const json& body) {
    // Control requests go through the same service object the front serves.
    return json::parse(service_.handle(Request{"POST", path, {}, body.dump()}).body);
  }
  json connections() {
    return json::parse(service_.handle(Request{"GET", "/control/received", {}, ""}).body)
        .at("connections");
  }
  // Counts the requests the service has recorded. Control requests are not among them, which is
  // why tests can compare this count before and after a client call with control calls in between.
  std::size_t service_requests() {
    return json::parse(service_.handle(Request{"GET", "/control/received", {}, ""}).body)
        .at("requests")
        .size();
  }

  // Declared before front_, which is constructed with it, so the service is built first and
  // destroyed last.
  DevService service_;
  HttpFront front_;
  int port_ = -1;
  std::thread server_;
};

TEST_F(DevServerSession, PairStreamAndLand) {
  ASSERT_GT(port_, 0);
  SkyloomApi api("TEST-PC", base(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  const std::string code = service_.issue_pairing_code();
  const std::string token = api.pair(code);
  EXPECT_EQ(token.rfind("crvn_dev_", 0), 0u);
  EXPECT_THROW(api.pair(code), AuthError);  // single use

  const auto flight = api.heartbeat(token, true, false, "connected", std::nullopt);
  ASSERT_TRUE(flight.has_value());
  EXPECT_EQ(flight->route(), "EGLL \u2192 LFPG");

  std::vector<int> trace;
  TelemetryAnswer answer;
  for (int second = 0; second < 8; ++second) {
    // The trace grows by one value a second, from -900 to -200, and each upload carries all of it
    // so far, not just the newest value.
    trace.push_back(-900 + second * 100);
    Sample sample = airborne();
    sample.altitude_ft = 1500 - second * 200;
    sample.vs_airborne = trace;
    answer = api.send_telemetry(token, {sample});
    EXPECT_EQ(answer.status, TelemetryStatus::accepted);
    EXPECT_FALSE(answer.flight_completed);
  }
  // Trace ends -300, -200, -200 (the touchdown copy): mean -233.
  trace.push_back(-200);
  Sample touchdown;
  touchdown.on_ground = true;
  touchdown.vs_airborne = trace;
  answer = api.send_telemetry(token, {touchdown});
  EXPECT_EQ(answer.status, TelemetryStatus::accepted);
  EXPECT_TRUE(answer.flight_completed);
  // The last three values sum to -700, and a third of that is -233.33. The exact comparison holds
  // because the service answers in whole feet per minute.
  EXPECT_EQ(answer.landing_rate_fpm, -233.0);
  EXPECT_EQ(answer.landing_rate_text, "-233");
  EXPECT_EQ(answer.http_status, 200);
  // Completion ends the flight on the service too: the same token now finds no flight, and a
  // further upload is answered with a status instead of an exception.
  EXPECT_EQ(api.active_flight(token), std::nullopt);
  EXPECT_EQ(api.send_telemetry(token, {}).status, TelemetryStatus::no_active_flight);
}

TEST_F(DevServerSession, InjectedFaultsReachTheClientAsTheirErrors) {
  SkyloomApi api("TEST-PC", base(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  const std::string token = api.pair(service_.issue_pairing_code());

  // An armed fault is spent by the next client request, so each one is set just before the call
  // that should meet it and none has to be cleared.
  control("/control/faults", {{"kind", "rate_limit"}, {"retry_after_ms", 2500}});
  try {
    api.active_flight(token);
    // Reached only if the call returns normally; the try block is there because EXPECT_THROW could
    // not look at the delay inside the exception.
    ADD_FAILURE() << "not rate limited";
  } catch (const RateLimited& e) {
    EXPECT_EQ(e.retry_after_ms, 2500);
  }
  control("/control/faults", {{"kind", "status"}, {"status", 503}});
  EXPECT_THROW(api.active_flight(token), ApiUnavailable);
  control("/control/faults", {{"kind", "non_json"}});
  EXPECT_THROW(api.active_flight(token), ApiUnavailable);
  // The client does not follow the redirect. It reports the service as unavailable and keeps the
  // target host in last_request(), where the cause can be read.
  control("/control/faults", {{"kind", "redirect"}});
  EXPECT_THROW(api.active_flight(token), ApiUnavailable);
  EXPECT_EQ(api.last_request().at("failure"), "redirected to www.corvane.example");
  control("/control/faults", {{"kind", "drop"}});
  EXPECT_THROW(api.active_flight(token), ApiUnavailable);
  EXPECT_EQ(api.last_request().at("status"), "network error");
  // With no fault left, the same token still works: none of the failures above cost the client its
  // pairing.
  EXPECT_TRUE(api.active_flight(token).has_value());

  control("/control/revoke", json::object());
  EXPECT_THROW(api.heartbeat(token, true, false, "connected", std::nullopt), AuthError);
}

// The front keeps connections alive as production front ends do; a connection it drops costs the
// client one resend on a new connection, which the service sees once, and no failure.
TEST_F(DevServerSession, ADroppedKeptAliveConnectionCostsOneNewConnectionAndNoFailure) {
  struct Row {
    const char* when;
    long long unanswered;  // requests cut with their connection
  };
  SkyloomApi api("TEST-PC", base(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  const std::string token = api.pair(service_.issue_pairing_code());
  ASSERT_TRUE(api.heartbeat(token, true, false, "connected", std::nullopt).has_value());
  // Capturing starts after pairing and the first heartbeat, so the check at the end covers the
  // uploads and the drops.
  skyloom_test::LogCapture log;
  for (int i = 0; i < 3; ++i)
    api.send_telemetry(token, {airborne()});
  // Pairing, the heartbeat and three uploads have all travelled over one connection.
  const json before = connections();
  EXPECT_EQ(before["accepted"], 1);
  EXPECT_EQ(before["open"], 1);
  EXPECT_EQ(before["unanswered"], 0);
  long long accepted = 1;
  long long unanswered = 0;
  // "next_request" cuts the connection with a request on it, so one goes unanswered; "now" closes
  // it while idle and loses nothing. Over the three rows accepted goes 2, 3, 4 and unanswered 1,
  // 1, 2.
  for (const Row& row : {Row{"next_request", 1}, Row{"now", 0}, Row{"next_request", 1}}) {
    SCOPED_TRACE(row.when);
    EXPECT_EQ(control("/control/drop-connections", {{"when", row.when}})["dropped"], 1);
    // Read after the drop is armed and before the upload, so the difference belongs to that upload
    // alone.
    const std::size_t seen = service_requests();
    const TelemetryAnswer answer = api.send_telemetry(token, {airborne()});
    EXPECT_EQ(answer.status, TelemetryStatus::accepted);
    EXPECT_EQ(api.last_request().at("failure"), "none");
    EXPECT_EQ(service_requests(), seen + 1) << "the service saw the resent request twice";
    // A second upload has to reuse the replacement connection; if it opened another, accepted
    // would be one too high below.
    api.send_telemetry(token, {airborne()});
    accepted += 1;
    unanswered += row.unanswered;
    const json counts = connections();
    EXPECT_EQ(counts["accepted"], accepted);
    EXPECT_EQ(counts["open"], 1);
    EXPECT_EQ(counts["unanswered"], unanswered);
  }
  EXPECT_THAT(log.lines(), ::testing::Each(::testing::StartsWith("INFO")));
}

// An idle reaper leaves a connection alone while it answers: the answer arrives whole, and the
// connection closes after it.
TEST_F(DevServerSession, DroppingNowLetsABusyConnectionFinishItsAnswer) {
  SkyloomApi api("TEST-PC", base(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  const std::string token = api.pair(service_.issue_pairing_code());
  ASSERT_TRUE(api.heartbeat(token, true, false, "connected", std::nullopt).has_value());
  // Holding the answer back for half a second leaves time for the drop to arrive while the
  // connection is busy.
  control("/control/faults", {{"kind", "delay"}, {"delay_ms", 500}});
  const std::size_t seen = service_requests();
  TelemetryAnswer answer;
  // The upload blocks until its answer comes, so it needs its own thread. The test thread leaves
  // api and answer alone until the join, so neither needs a lock.
  std::thread upload([&] { answer = api.send_telemetry(token, {airborne()}); });
  // The service records a request before the delay ends, so a higher count means the upload has
  // arrived and is still waiting for its answer.
  while (service_requests() == seen)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(control("/control/drop-connections", {{"when", "now"}})["dropped"], 1);
  upload.join();
  EXPECT_EQ(answer.status, TelemetryStatus::accepted);
  EXPECT_TRUE(api.active_flight(token).has_value());
  EXPECT_EQ(api.last_request().at("failure"), "none");
  // The first connection closed after its delayed answer, so active_flight() had to open the
  // second.
  EXPECT_EQ(connections()["accepted"], 2);
  EXPECT_EQ(connections()["unanswered"], 0);
  // One for the upload and one for active_flight(): neither was sent to the service twice.
  EXPECT_EQ(service_requests(), seen + 2);
}

TEST_F(DevServerSession, AConnectionEndsAfterItsHundredthRequest) {
  SkyloomApi api("TEST-PC", base(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  const std::string token = api.pair(service_.issue_pairing_code());
  // Starts at 1 because pairing was already the first request on this connection. With a limit of
  // 100 the loop sends 99 more, and the last of them reaches the limit.
  for (std::size_t i = 1; i < KEEP_ALIVE_MAX_REQUESTS; ++i)
    api.active_flight(token);
  // The service counts the connection once it has closed it, just after its last answer left.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The deadline keeps a connection that is never counted from hanging the test; the check below
  // then fails instead.
  while (connections()["at_request_limit"] == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(connections()["at_request_limit"], 1);
  api.active_flight(token);
  EXPECT_EQ(connections()["accepted"], 2);
  EXPECT_EQ(connections()["open"], 1);
}

// Kept-alive connections wait up to a minute for their next request; stopping does not wait.
TEST(DevServerStop, EndsWithKeptAliveConnectionsOpenAndBeforeRunStarts) {
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "a kept-alive connection open" : "stopped before run");
    DevService service;
    HttpFront front(service, nullptr);
    const int port = front.bind(0);
    ASSERT_GT(port, 0);
    // Here the stop comes before run() is called, so the front has to remember it and let run()
    // return without serving.
    if (!connected) front.stop();
    // Declared after service and front so that it is destroyed before them: the destructor of a
    // future from std::async waits for run() to end, and run() uses both.
    auto ran = std::async(std::launch::async, [&] { front.run(); });
    SkyloomApi api(
        "TEST-PC", "http://127.0.0.1:" + std::to_string(port),
        corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
    if (connected) {
      // A refused token is still a complete HTTP answer, so the connection stays open afterwards,
      // as the count below confirms.
      EXPECT_THROW(api.active_flight("crvn_dev_unknown"), corvane_skyloom::AuthError);
      EXPECT_EQ(json::parse(service.handle(Request{"GET", "/control/received", {}, ""}).body)
                    .at("connections")
                    .at("open"),
                1);
      front.stop();
    }
    // A front that waited for the idle connection would hold run() for a minute.
    EXPECT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace skyloom_devserver
