// No device token reaches the diagnostics report, whichever input carries it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/config.h"
#include "corvane_skyloom/diagnostics.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/services.h"
#include "corvane_skyloom/sim_source.h"
#include "corvane_skyloom/startup.h"
#include "support/fake_sim_source.h"
#include "support/test_support.h"

namespace {

using corvane_skyloom::ActiveFlight;
using corvane_skyloom::SkyloomApi;
using corvane_skyloom::Snapshot;
using corvane_skyloom::State;
namespace diagnostics = corvane_skyloom::diagnostics;

// A synthetic token whose secret middle names where it was planted.
std::string planted(const std::string& where) {
  return "crvn_dev_" + where + "Secret7q" + "Z9x1";
}

class DiagnosticsPrivacy : public testing::Test {
 protected:
  // Every token planted so far; none may appear in full.
  std::vector<std::string> tokens_;

  std::string plant(const std::string& where) {
    tokens_.push_back(planted(where));
    return tokens_.back();
  }

  void expect_no_token(const std::string& text) {
    for (const auto& token : tokens_) {
      SCOPED_TRACE(token);
      EXPECT_EQ(text.find(token), std::string::npos);
      // Nor the secret part on its own.
      EXPECT_EQ(text.find(token.substr(9, token.size() - 13)), std::string::npos);
    }
  }

  skyloom_test::ScopedDataHome home_;
  // The program's own sources: the token store and Run key of this host.
  corvane_skyloom::platform::Services services_ = corvane_skyloom::platform::make_services(
      corvane_skyloom::startup::RUN_KEY, corvane_skyloom::SERVICE_TIMEOUTS,
      corvane_skyloom::get_logger());
  diagnostics::Sources live_ = diagnostics::Sources::live(
      corvane_skyloom::storage::stores_in(services_), *services_.run_key);
};

TEST_F(DiagnosticsPrivacy, TokensPlantedInEveryInputAreMasked) {
  skyloom_test::ScopedEnv no_override(std::string(corvane_skyloom::config::API_BASE_ENV),
                                      std::nullopt);
  corvane_skyloom::config::save_settings(
      {{"api_base", "https://api.corvane.com/?device=" + plant("settingsbase")},
       {"device_name", plant("settingsname")}});

  Snapshot snapshot;
  snapshot.state = State::CONNECTION_LOST;
  snapshot.message = "Bearer " + plant("message");
  snapshot.sim_error = "SimConnect said " + plant("snapsimerror");
  snapshot.last_api_error = "Device token " + plant("apierror") + " revoked";
  snapshot.last_server_response = "{\"token\":\"" + plant("response") + "\"}";
  snapshot.last_telemetry_at = plant("telemetryat");
  snapshot.completed_flight = plant("completed");
  snapshot.landing_rate_fpm = -120.0;
  ActiveFlight flight;
  flight.id = plant("flightid");
  flight.dep_icao = plant("dep");
  flight.arr_icao = plant("arr");
  flight.aircraft_type = plant("type");
  flight.registration = plant("registration");
  snapshot.flight = flight;

  const SkyloomApi::Trail trail = {
      {"endpoint", "GET https://api.corvane.com/x?token=" + plant("endpoint")},
      {"started", plant("started")},
      {"status", "HTTP 401 " + plant("status")},
      {"failure", "Authorization: Bearer " + plant("failure")}};

  struct ErringSource : corvane_skyloom::sim::FakeSimSource {
    explicit ErringSource(std::string text) : FakeSimSource({}, false) {
      set_last_error(std::move(text));
    }
  } source("cannot open " + plant("sourceerror"));

  const std::string app_token = plant("apptoken");
  const std::string device_name =
      corvane_skyloom::config::load_settings().value("device_name", std::string());

  for (const bool snapshot_error : {true, false}) {
    SCOPED_TRACE(snapshot_error ? "snapshot error shown" : "source error shown");
    Snapshot shown = snapshot;
    if (!snapshot_error) shown.sim_error.reset();
    const auto report =
        diagnostics::collect_report(shown, app_token, source, device_name, trail, live_);
    const std::string text = diagnostics::format_report(report);
    expect_no_token(text);
    for (const auto& [label, value] : report)
      expect_no_token(value);
    // The masked forms stay readable: the prefix and the last four characters.
    EXPECT_NE(text.find("crvn_dev_\xE2\x80\xA6Z9x1"), std::string::npos);
  }
}

TEST_F(DiagnosticsPrivacy, TheApplicationsOwnTokenIsMaskedEvenWithoutThePrefix) {
  // A token kept from before the service used its prefix is still the device's credential.
  const std::string app_token = "legacyOnlyKnownHereQ4c8";
  tokens_.push_back(app_token);
  Snapshot snapshot;
  snapshot.last_server_response = "echo " + app_token + " and again " + app_token;
  diagnostics::Sources sources = live_;
  sources.storage_backend = [] { return std::string("none"); };
  const auto report = diagnostics::collect_report(
      snapshot, app_token, std::optional<std::string>(app_token), "PC", std::nullopt, sources);
  const std::string text = diagnostics::format_report(report);
  expect_no_token(text);
  EXPECT_NE(text.find("echo \xE2\x80\xA6Q4c8 and again \xE2\x80\xA6Q4c8"), std::string::npos);
}

TEST_F(DiagnosticsPrivacy, TheUnavailableTextMasksTheFailure) {
  const std::string text = diagnostics::report_text_or_error([&]() -> diagnostics::Report {
    throw std::runtime_error("record for " + plant("failure") + " unreadable");
  });
  expect_no_token(text);
  // The failure itself is still told, only its token masked.
  EXPECT_EQ(text,
            "Diagnostics report unavailable: record for crvn_dev_\xE2\x80\xA6Z9x1 unreadable");
}

// A token that the pattern alone would only mask in part (it holds a character outside the token
// alphabet) is masked whole when it is the application's own.
TEST_F(DiagnosticsPrivacy, TheOwnTokenIsMaskedBeforeThePattern) {
  const std::string app_token = "crvn_dev_visible.hiddenTailQ4c8";
  tokens_.push_back(app_token);
  Snapshot snapshot;
  snapshot.last_api_error = "refused " + app_token;
  diagnostics::Sources sources = live_;
  sources.storage_backend = [] { return std::string("none"); };
  const auto report =
      diagnostics::collect_report(snapshot, app_token, std::nullopt, "PC", std::nullopt, sources);
  const std::string text = diagnostics::format_report(report);
  expect_no_token(text);
  EXPECT_EQ(text.find("hiddenTail"), std::string::npos);
  EXPECT_EQ(text.find("visible"), std::string::npos);
}

}  // namespace
