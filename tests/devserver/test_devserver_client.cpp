// A client session against the development service over HTTP: pair, learn the flight, stream its
// samples and see it completed with the landing rate; then the faults it can inject.
#include <gtest/gtest.h>

#include <thread>

#include "corvane_skyloom/api.h"
#include "dev_service.h"
#include "http_front.h"

namespace skyloom_devserver {
namespace {

using corvane_skyloom::ApiUnavailable;
using corvane_skyloom::AuthError;
using corvane_skyloom::RateLimited;
using corvane_skyloom::SkyloomApi;
using json = nlohmann::ordered_json;

class DevServerSession : public ::testing::Test {
 protected:
  DevServerSession() : service_(DevService::Options{true, nullptr}), front_(service_, nullptr) {
    port_ = front_.bind(0);
    server_ = std::thread([this] { front_.run(); });
  }
  ~DevServerSession() override {
    front_.stop();
    server_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void control(const std::string& path, const json& body) {
    // Control requests go through the same service object the front serves.
    service_.handle(Request{"POST", path, {}, body.dump()});
  }

  DevService service_;
  HttpFront front_;
  int port_ = -1;
  std::thread server_;
};

TEST_F(DevServerSession, PairStreamAndLand) {
  ASSERT_GT(port_, 0);
  SkyloomApi api("TEST-PC", base());
  const std::string code = service_.issue_pairing_code();
  const std::string token = api.pair(code);
  EXPECT_EQ(token.rfind("crvn_dev_", 0), 0u);
  EXPECT_THROW(api.pair(code), AuthError);  // single use

  const auto flight = api.heartbeat(token, true, false, "connected", std::nullopt);
  ASSERT_TRUE(flight.has_value());
  EXPECT_EQ(flight->route(), "EGLL \u2192 LFPG");

  std::vector<json> trace;
  json answer;
  for (int second = 0; second < 8; ++second) {
    trace.push_back(-900 + second * 100);
    json sample = {
        {"altitude_ft", 1500 - second * 200}, {"on_ground", false}, {"vs_airborne", trace}};
    answer = api.send_telemetry(token, {sample}, true);
    EXPECT_EQ(answer["status"], "accepted");
    EXPECT_EQ(answer["flight_completed"], false);
  }
  // Trace ends -300, -200, -200 (the touchdown copy): mean -233.
  trace.push_back(-200);
  answer = api.send_telemetry(token, {json{{"on_ground", true}, {"vs_airborne", trace}}}, true);
  EXPECT_EQ(answer["status"], "accepted");
  EXPECT_EQ(answer["flight_completed"], true);
  EXPECT_EQ(answer["landing_rate_fpm"], -233);
  EXPECT_EQ(answer["_http_status"], 200);
  EXPECT_EQ(api.active_flight(token), std::nullopt);
  EXPECT_EQ(api.send_telemetry(token, {}, true)["status"], "no_active_flight");
}

TEST_F(DevServerSession, InjectedFaultsReachTheClientAsTheirErrors) {
  SkyloomApi api("TEST-PC", base());
  const std::string token = api.pair(service_.issue_pairing_code());

  control("/control/faults", {{"kind", "rate_limit"}, {"retry_after_ms", 2500}});
  try {
    api.active_flight(token);
    ADD_FAILURE() << "not rate limited";
  } catch (const RateLimited& e) {
    EXPECT_EQ(e.retry_after_ms, 2500);
  }
  control("/control/faults", {{"kind", "status"}, {"status", 503}});
  EXPECT_THROW(api.active_flight(token), ApiUnavailable);
  control("/control/faults", {{"kind", "non_json"}});
  EXPECT_THROW(api.active_flight(token), ApiUnavailable);
  control("/control/faults", {{"kind", "redirect"}});
  EXPECT_THROW(api.active_flight(token), ApiUnavailable);
  EXPECT_EQ(api.last_request().at("failure"), "redirected to www.corvane.example");
  control("/control/faults", {{"kind", "drop"}});
  EXPECT_THROW(api.active_flight(token), ApiUnavailable);
  EXPECT_EQ(api.last_request().at("status"), "network error");
  EXPECT_TRUE(api.active_flight(token).has_value());

  control("/control/revoke", json::object());
  EXPECT_THROW(api.heartbeat(token, true, false, "connected", std::nullopt), AuthError);
}

}  // namespace
}  // namespace skyloom_devserver
