// The window-less application the Linux program runs: a stop signal (SIGTERM, Ctrl+C) ends it
// through the application's own exit, so the engine is stopped (its journal flushed, the simulator
// link closed) before the loop ends, as after any other exit.
#include "corvane_skyloom/headless_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_skyloom/platform/precise_sleep.h"
#include "corvane_skyloom/telemetry_journal.h"
#include "desktop_fakes.h"
#include "storage_fakes.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace platform = corvane_skyloom::platform;
using corvane_skyloom::HeadlessApplication;
using namespace std::chrono_literals;

class UnreachableService final : public platform::HttpTransport {
 public:
  platform::HttpResult exchange(const platform::HttpRequest&) override {
    return platform::HttpFailure{};
  }
};

class NoSimulator final : public platform::SimConnectLink {
 public:
  std::unique_ptr<platform::SimConnection> open() override {
    throw std::runtime_error("no simulator running");
  }
};

platform::Services unpaired_services() {
  platform::Services services;
  services.transport = std::make_shared<UnreachableService>();
  services.vault = std::make_unique<skyloom_test::FakeVault>();
  services.protection = std::make_unique<skyloom_test::FakeProtection>();
  auto run_key = std::make_unique<skyloom_test::FakeRunKey>();
  run_key->is_supported = false;
  services.run_key = std::move(run_key);
  services.simconnect = std::make_shared<NoSimulator>();
  services.host = std::make_unique<skyloom_test::FakeHost>();
  services.sleep = platform::precise_sleep;
  return services;
}

TEST(HeadlessApplication, StopSignalEndsTheRunThroughTheApplicationsExit) {
  struct Case {
    const char* name;
    bool before_run;
  };
  const Case cases[] = {
      {"while the loop runs", false},
      {"before the loop has started", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skyloom_test::ScopedDataHome home;
    skyloom_test::LogCapture log;
    platform::Services services = unpaired_services();
    HeadlessApplication app(services, corvane_skyloom::journal_in_data_folder());
    if (c.before_run) {
      HeadlessApplication::request_quit_from_signal();
    } else {
      // A posted task runs on the loop, so the signal surely comes while run() is under way.
      app.post([] { HeadlessApplication::request_quit_from_signal(); });
    }

    auto running = std::async(std::launch::async, [&] { app.run(); });
    const bool ended = running.wait_for(60s) == std::future_status::ready;
    if (!ended) app.quit();  // unblocks the loop so that the test can report the fault
    running.wait();
    EXPECT_TRUE(ended) << "the stop signal did not end the loop";

    const auto lines = log.lines();
    const auto exit = std::find(lines.begin(), lines.end(), "INFO Exit requested");
    ASSERT_NE(exit, lines.end()) << "the application's exit did not run";
    EXPECT_NE(std::find(exit, lines.end(), "INFO Skyloom engine stopped"), lines.end())
        << "the engine was not stopped by the exit";
  }
}

}  // namespace
