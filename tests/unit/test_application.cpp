// The application's wiring, with fakes for every platform service, the loop and the window:
// pairing starts the engine and the window draws it streaming, unpairing (confirmed, refused,
// failing), the landing notice once per completed flight, the exit sequence, and only web
// addresses reaching the shell.
#include "corvane_skyloom/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/platform/precise_sleep.h"
#include "corvane_skyloom/telemetry_journal.h"
#include "desktop_fakes.h"
#include "storage_fakes.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace platform = corvane_skyloom::platform;
using corvane_skyloom::Application;
using corvane_skyloom::Snapshot;
using corvane_skyloom::State;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The log shows just the end of a token, so the last four characters, "st01", turn up in the line
// AStoredTokenStartsTheEngineAtOnce expects. Change the two together.
const std::string kToken = "crvn_dev_applicationtest01";
// The paths and the flight are plain constants, never destroyed: the engine's worker is not waited
// for, and may still answer with them while the test process exits.
constexpr std::string_view kHeartbeat = "/api/public/skyloom/heartbeat";
constexpr std::string_view kPair = "/api/public/skyloom/pair";
constexpr std::string_view kTelemetry = "/api/public/skyloom/telemetry";
// The notice's title is expected to carry the first five characters in upper case: "7f3a9c12-..."
// gives "CRVN-7F3A9" in TheLandingNoticeComesOnceForEachCompletedFlight.
constexpr std::string_view kFlightId = "7f3a9c12-0000-4000-8000-000000000001";

platform::HttpResult answer(int status, const nlohmann::json& body) {
  platform::HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = body.dump();
  return response;
}

// The service: a token for any pairing code, the active flight on every heartbeat and poll, and
// each telemetry batch accepted (or the scripted answers first).
class FakeService final : public platform::HttpTransport {
 public:
  struct Received {
    std::string path;
    std::string authorization;
  };

  // Records the request before choosing an answer, so the test can count it whatever the answer
  // is. The lock covers the whole call because the engine's worker sends here while the test
  // thread scripts answers and reads the record.
  platform::HttpResult exchange(const platform::HttpRequest& request) override {
    std::lock_guard guard(lock_);
    Received received{request.url.substr(request.url.find("/api/")), ""};
    for (const auto& [name, value] : request.headers) {
      // The name is matched exactly, case included. A request without the header is recorded with
      // an empty authorization.
      if (name == "Authorization") received.authorization = value;
    }
    received_.push_back(received);
    if (received.path == kPair) return answer(200, {{"device_token", kToken}});
    if (received.path == kTelemetry) {
      // Scripted answers go out in the order they were queued, one for each telemetry request.
      // Once the queue is empty, the plain "accepted" below takes over.
      if (!telemetry_.empty()) {
        auto next = telemetry_.front();
        telemetry_.pop_front();
        return answer(200, next);
      }
      return answer(200, {{"status", "accepted"}});
    }
    return answer(200, {{"active_flight", {{"id", kFlightId}, {"dep_icao", "EGLL"}}}});
  }

  void script_telemetry(nlohmann::json body) {
    std::lock_guard guard(lock_);
    telemetry_.push_back(std::move(body));
  }
  // Hands out a copy made under the lock, so a test can loop over it while the worker goes on
  // adding requests.
  std::vector<Received> received() const {
    std::lock_guard guard(lock_);
    return received_;
  }

 private:
  mutable std::mutex lock_;
  std::deque<nlohmann::json> telemetry_;
  std::vector<Received> received_;
};

// A simulator parked on the ground at Innsbruck that answers every variable (a reading at 0,0 is
// the simulator's menu, never flight).
class ParkedVariables final : public platform::SimVariables {
 public:
  // A variable not named here reads 0.0, so a test that needs movement or height has to add its
  // own line. Numbers are returned as doubles and the title as a std::string, to match what
  // SimValue holds.
  platform::SimValue get(std::string_view name) override {
    if (name == "TITLE") return std::string("Test Aircraft");
    if (name == "SIM_ON_GROUND") return 1.0;
    if (name == "PLANE_LATITUDE") return 47.2602;
    if (name == "PLANE_LONGITUDE") return 11.3439;
    return 0.0;
  }
};
class ParkedConnection final : public platform::SimConnection {
 public:
  std::unique_ptr<platform::SimVariables> request_variables(std::chrono::milliseconds) override {
    return std::make_unique<ParkedVariables>();
  }
  // Nothing in this fake blocks or holds a resource, so there is no wait to interrupt and nothing
  // to release.
  void interrupt() noexcept override {}
  void close() override {}
};
class ParkedLink final : public platform::SimConnectLink {
 public:
  std::unique_ptr<platform::SimConnection> open() override {
    return std::make_unique<ParkedConnection>();
  }
};

// The interface loop on a clock of its own: tasks run when the test runs the loop and their time
// has come. Posts come from any thread.
class ManualLoop final : public corvane_skyloom::TaskLoop {
 public:
  void post(std::function<void()> task) override { post_after(0, std::move(task)); }
  // The delay counts from the loop's own clock at the moment of posting: at 300, a delay of 1000
  // falls due at 1300. Tasks due at the same time keep the order they were posted in, because a
  // multimap inserts equal keys after the existing ones.
  void post_after(int delay_ms, std::function<void()> task) override {
    std::lock_guard guard(lock_);
    tasks_.emplace(now_ms_ + delay_ms, std::move(task));
  }
  // Counts the requests and leaves run_until going, so a test can tell one quit from two.
  void request_quit() override {
    std::lock_guard guard(lock_);
    ++quit_requests_;
  }
  int quit_requests() {
    std::lock_guard guard(lock_);
    return quit_requests_;
  }

  // Moves the clock by `step_ms`, running every task due by then, until `done` or `limit` of real
  // time has passed; true when `done`.
  bool run_until(const std::function<bool()>& done, int step_ms = 100,
                 std::chrono::milliseconds limit = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      // The limit is measured in real time because the engine and the service calls run on real
      // threads. Without it, a condition that is not met would hang the test.
      if (std::chrono::steady_clock::now() > give_up) return false;
      run_due();
      // Gives the other threads real time to work: the loop's clock gains step_ms for about 5 ms
      // of waiting, so with the default step one simulated second takes roughly 50 ms. The lock is
      // taken after the sleep, so posting threads are not held up by it.
      std::this_thread::sleep_for(5ms);
      std::lock_guard guard(lock_);
      now_ms_ += step_ms;
    }
    return true;
  }

 private:
  // Takes one due task at a time, earliest first. The clock stands still during the pass, so a
  // task posted with no delay by a running task runs in the same pass, and one that kept reposting
  // itself that way would keep the pass from ending.
  void run_due() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard guard(lock_);
        if (tasks_.empty() || tasks_.begin()->first > now_ms_) return;
        task = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
      }
      // Runs with the lock released, because a task may post another one and std::mutex cannot be
      // locked twice by the same thread.
      task();
    }
  }

  std::mutex lock_;
  // Keyed by the due time on now_ms_'s clock, so the first entry is the next to run.
  std::multimap<long long, std::function<void()>> tasks_;
  long long now_ms_ = 0;
  int quit_requests_ = 0;
};

// What the application asked of its window.
class FakeWindow final : public corvane_skyloom::ApplicationWindow {
 public:
  void show_view(bool paired) override { views.push_back(paired); }
  void show_pairing(const corvane_skyloom::view::PairingView& shown) override {
    pairings.push_back(shown);
  }
  // Keeps a copy of each snapshot, so a test can compare the newest with one drawn earlier.
  void draw(const Snapshot& snapshot) override { drawn.push_back(snapshot); }
  bool confirm_unpair() override {
    ++confirmations;
    return confirm;
  }
  void show_unpair_failure(const std::optional<std::string>& text) override {
    unpair_failures.push_back(text);
  }

  std::vector<bool> views;
  std::vector<corvane_skyloom::view::PairingView> pairings;
  std::vector<Snapshot> drawn;
  // The answer given to the unpair question; yes unless a test changes it.
  bool confirm = true;
  int confirmations = 0;
  std::vector<std::optional<std::string>> unpair_failures;
};

// Holds the fakes and the application under test. Members are destroyed in reverse order, so app_,
// declared last, goes first, while the window, loop, services and data folder it works with still
// exist. Keep app_ at the end.
class ApplicationWiring : public testing::Test {
 protected:
  ApplicationWiring() {
    services_.transport = service_;
    services_.vault = std::make_unique<skyloom_test::FakeVault>();
    services_.protection = std::make_unique<skyloom_test::FakeProtection>();
    auto run_key = std::make_unique<skyloom_test::FakeRunKey>();
    run_key->is_supported = false;
    services_.run_key = std::move(run_key);
    services_.simconnect = std::make_shared<ParkedLink>();
    auto host = std::make_unique<skyloom_test::FakeHost>();
    // The pointer is taken before ownership moves into services_, and stays valid as long as
    // services_ keeps the host.
    host_ = host.get();
    services_.host = std::move(host);
    // The engine sleeps in real time although the interface loop has a simulated clock. This is
    // why tests wait with run_until or a real sleep for requests to appear or to stop.
    services_.sleep = platform::precise_sleep;
  }
  // Stops the engine even when a failed ASSERT ended the test early. A test that has already quit
  // may pass here again, since a repeated quit adds nothing.
  ~ApplicationWiring() override {
    if (app_) app_->quit();
  }

  skyloom_test::FakeVault& vault() {
    // The cast is unchecked and holds because the constructor puts a FakeVault there.
    return static_cast<skyloom_test::FakeVault&>(*services_.vault);
  }
  // Writes straight into the fake's entries, past the application. Call it before start(), which
  // is when the application looks for a stored token and picks its first view.
  void store_token() {
    vault().entries[{std::string(corvane_skyloom::storage::SERVICE),
                     std::string(corvane_skyloom::storage::ACCOUNT)}] = kToken;
  }
  // The window is attached before start() so that it receives the first view. Tests that need a
  // notify callback repeat these steps by hand, to set it before the engine starts.
  Application& start() {
    app_ =
        std::make_unique<Application>(services_, loop_, corvane_skyloom::journal_in_data_folder());
    app_->attach(&window_);
    app_->start();
    return *app_;
  }
  // Looks at the latest snapshot alone, and is false before the first drawing.
  bool drew_state(State state) {
    return !window_.drawn.empty() && window_.drawn.back().state == state;
  }
  bool heartbeat_with_token() {
    for (const auto& r : service_->received()) {
      if (r.path == kHeartbeat && r.authorization == "Bearer " + kToken) return true;
    }
    return false;
  }

  skyloom_test::ScopedDataHome home_;
  skyloom_test::ScopedEnv base_{std::string(corvane_skyloom::config::API_BASE_ENV),
                                "https://api.corvane.test"};
  skyloom_test::LogCapture log_;
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  skyloom_test::FakeHost* host_ = nullptr;
  platform::Services services_;
  std::shared_ptr<ManualLoop> loop_ = std::make_shared<ManualLoop>();
  FakeWindow window_;
  std::unique_ptr<Application> app_;
};

TEST_F(ApplicationWiring, PairingStoresTheTokenAndTheWindowDrawsTheEngineStreaming) {
  Application& app = start();
  EXPECT_THAT(window_.views, ElementsAre(false));
  EXPECT_FALSE(app.paired());

  // The code is trimmed and upper-cased before it is checked: " ab " is refused just as "AB" is.
  app.pair(" ab ");
  ASSERT_EQ(window_.pairings.size(), 1u);
  EXPECT_EQ(window_.pairings[0], *corvane_skyloom::view::check_code("AB"));
  EXPECT_TRUE(service_->received().empty()) << "a code too short is never sent";

  app.pair("abc-123");
  app.pair("abc-123");  // while the first attempt runs, nothing more starts
  ASSERT_EQ(window_.pairings.size(), 2u);
  EXPECT_EQ(window_.pairings[1], corvane_skyloom::view::pairing_started());
  // The attempt's outcome arrives through the loop, as the third entry after the refusal and the
  // "started" message.
  ASSERT_TRUE(loop_->run_until([&] { return window_.pairings.size() == 3; }));
  EXPECT_TRUE(window_.pairings[2].paired);
  EXPECT_THAT(window_.views, ElementsAre(false, true));
  EXPECT_EQ(vault().stored(), kToken);
  EXPECT_EQ(app.token(), kToken);

  ASSERT_TRUE(loop_->run_until([&] { return drew_state(State::STREAMING); }))
      << "the engine never streamed to the window";
  EXPECT_TRUE(heartbeat_with_token());
  EXPECT_EQ(window_.drawn.back().flight->id, kFlightId);
  // One request in total shows that neither the short code nor the second press reached the
  // service.
  int pair_requests = 0;
  for (const auto& r : service_->received())
    pair_requests += r.path == kPair;
  EXPECT_EQ(pair_requests, 1);
}

TEST_F(ApplicationWiring, AStoredTokenStartsTheEngineAtOnce) {
  store_token();
  Application& app = start();
  EXPECT_THAT(window_.views, ElementsAre(true));
  EXPECT_THAT(log_.lines(), Contains("INFO Existing paired device found (paired (\xE2\x80\xA6"
                                     "st01)) \xE2\x80\x94 skipping pairing"));
  ASSERT_TRUE(loop_->run_until([&] { return heartbeat_with_token(); }));
  EXPECT_TRUE(app.paired());
}

TEST_F(ApplicationWiring, AnUnreadableTokenShowsThePairingViewWithTheReason) {
  vault().fail_get = true;
  start();
  EXPECT_THAT(window_.views, ElementsAre(false));
  ASSERT_EQ(window_.pairings.size(), 1u);
  EXPECT_EQ(window_.pairings[0],
            corvane_skyloom::view::unreadable_token("Windows Credential Manager: read failed"));
}

TEST_F(ApplicationWiring, UnpairAsksFirstThenRemovesTheTokenAndShowsThePairingView) {
  store_token();
  Application& app = start();
  // Waits until the engine is really sending; otherwise the silence checked at the end would prove
  // nothing.
  ASSERT_TRUE(loop_->run_until([&] { return heartbeat_with_token(); }));

  window_.confirm = false;
  app.unpair();
  EXPECT_EQ(window_.confirmations, 1);
  EXPECT_EQ(vault().stored(), kToken) << "a refused question changes nothing";
  EXPECT_TRUE(app.paired());

  window_.confirm = true;
  app.unpair();
  // Exactly one entry, with no text: the refused question reported nothing, and the successful
  // removal reported no failure.
  EXPECT_THAT(window_.unpair_failures, ElementsAre(std::nullopt));
  EXPECT_EQ(vault().stored(), std::nullopt);
  EXPECT_FALSE(app.paired());
  EXPECT_THAT(window_.views, ElementsAre(true, false));
  // The stopped engine sends nothing more.
  std::this_thread::sleep_for(1500ms);
  // The count is taken after a first pause, so a request already under way when the engine was
  // stopped is not mistaken for a new one.
  const auto sent = service_->received().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(service_->received().size(), sent);
}

TEST_F(ApplicationWiring, AnUnpairThatCannotRemoveTheTokenStaysPairedAndSaysWhy) {
  store_token();
  Application& app = start();
  // Set after start(), so the token is read normally and just its removal fails.
  vault().fail_delete = true;
  app.unpair();
  ASSERT_EQ(window_.unpair_failures.size(), 2u);
  const std::string reason =
      "the device token is still in Windows Credential Manager (delete failed)";
  EXPECT_EQ(window_.unpair_failures[1], corvane_skyloom::view::unpair_failed_text(reason));
  EXPECT_TRUE(app.paired());
  EXPECT_THAT(window_.views, ElementsAre(true));
  EXPECT_THAT(log_.lines(), Contains("ERROR Could not remove the stored device token: " + reason));
  // The engine runs again.
  const auto sent = service_->received().size();
  // Asks for at least two more requests, so one that was already under way cannot satisfy the
  // check by itself.
  ASSERT_TRUE(loop_->run_until([&] { return service_->received().size() > sent + 1; }));
}

// Withdrawn, the window is drawn no more while the engine goes on; shown again, it is drawn at
// once with the newest state.
TEST_F(ApplicationWiring, NothingIsDrawnWhileTheWindowIsWithdrawn) {
  store_token();
  Application& app = start();
  ASSERT_TRUE(loop_->run_until([&] { return drew_state(State::STREAMING); }));
  app.set_window_shown(false);
  const auto drawn = window_.drawn.size();
  const auto sent = service_->received().size();
  ASSERT_TRUE(loop_->run_until([&] { return service_->received().size() > sent + 2; }))
      << "the engine went on";
  // The condition is never true, so this simply runs the loop for half a second of real time:
  // about 100 steps of 100 ms, or up to 10 simulated seconds.
  loop_->run_until([] { return false; }, 100, 500ms);  // passes due by now have run
  EXPECT_EQ(window_.drawn.size(), drawn) << "drawn while withdrawn";

  app.set_window_shown(true);
  // The loop does not run between these two lines, so the drawing has to happen inside
  // set_window_shown itself.
  ASSERT_EQ(window_.drawn.size(), drawn + 1) << "shown again: drawn at once";
  // Index drawn - 1 is the last snapshot from before the window was withdrawn; a higher sample
  // count shows the new one is not that one drawn again.
  EXPECT_GT(window_.drawn.back().samples_sent, window_.drawn[drawn - 1].samples_sent)
      << "with the newest state";
}

TEST_F(ApplicationWiring, TheLandingNoticeComesOnceForEachCompletedFlight) {
  // Queued before the engine starts, so the first telemetry batch gets the completed flight. Later
  // batches get the plain "accepted".
  service_->script_telemetry(
      {{"status", "accepted"}, {"flight_completed", true}, {"landing_rate_fpm", -142}});
  std::vector<corvane_skyloom::tray_menu::Notification> notes;
  store_token();
  app_ = std::make_unique<Application>(services_, loop_, corvane_skyloom::journal_in_data_folder());
  app_->attach(&window_);
  app_->set_notify([&](const corvane_skyloom::tray_menu::Notification& note) {
    notes.push_back(note);
    // True tells the application that the notice was shown, which is what lets it write the log
    // line checked below; the next test returns false.
    return true;
  });
  app_->start();
  ASSERT_TRUE(loop_->run_until([&] { return !notes.empty(); }));
  // Later snapshots still report the flight: no second notice.
  const auto drawn = window_.drawn.size();
  ASSERT_TRUE(loop_->run_until([&] { return window_.drawn.size() > drawn + 1; }));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Flight Complete \xE2\x80\x94 CRVN-7F3A9");
  EXPECT_THAT(log_.lines(),
              Contains("INFO Landing notification: Flight Complete \xE2\x80\x94 CRVN-7F3A9"));
}

TEST_F(ApplicationWiring, WithoutAnIconToShowItTheLandingNoticeIsNotLogged) {
  service_->script_telemetry(
      {{"status", "accepted"}, {"flight_completed", true}, {"landing_rate_fpm", -142}});
  int asked = 0;
  store_token();
  app_ = std::make_unique<Application>(services_, loop_, corvane_skyloom::journal_in_data_folder());
  app_->attach(&window_);
  app_->set_notify([&](const corvane_skyloom::tray_menu::Notification&) {
    ++asked;
    return false;
  });
  app_->start();
  // The condition is tested between passes of the loop, so a second request within the same pass
  // would jump past 1 and time out.
  ASSERT_TRUE(loop_->run_until([&] { return asked == 1; }));
  for (const auto& line : log_.lines())
    EXPECT_EQ(line.find("Landing notification"), std::string::npos) << line;
}

TEST_F(ApplicationWiring, QuitStopsTheEngineAndEndsTheLoopOnce) {
  store_token();
  Application& app = start();
  ASSERT_TRUE(loop_->run_until([&] { return heartbeat_with_token(); }));
  std::thread tray([&] { app.quit(); });  // the tray's Exit runs on the icon's thread
  tray.join();
  app.quit();
  EXPECT_EQ(loop_->quit_requests(), 1);
  // quit() does not wait for the worker, so the engine needs this time to log that it stopped.
  std::this_thread::sleep_for(1500ms);
  int exits = 0;
  for (const auto& line : log_.lines())
    exits += line == "INFO Exit requested";
  EXPECT_EQ(exits, 1);
  EXPECT_THAT(log_.lines(), Contains("INFO Skyloom engine stopped"));
  const auto sent = service_->received().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(service_->received().size(), sent);
}

TEST_F(ApplicationWiring, TheSessionsEndRunsTheWholeExitInOrderAndOnce) {
  // No token is stored, so this covers the exit from the pairing view.
  Application& app = start();
  std::vector<std::string> order;
  app.set_session_end([&] { order.push_back("finish"); });
  const auto close_host = [&] { order.push_back("tray closed"); };
  // The host's closing step runs before the callback given to set_session_end. The second call
  // repeats neither, which leaves two entries instead of four.
  app.end_session(close_host);
  app.end_session(close_host);
  EXPECT_THAT(order, ElementsAre("tray closed", "finish"));
  EXPECT_EQ(loop_->quit_requests(), 1);
  std::vector<std::string> exit_lines;
  // Keeps just the two exit lines, in log order, so other lines between them do not matter.
  for (const auto& line : log_.lines()) {
    if (line == "INFO Windows session ending" || line == "INFO Exit requested") {
      exit_lines.push_back(line);
    }
  }
  EXPECT_THAT(exit_lines, ElementsAre("INFO Windows session ending", "INFO Exit requested"));
}

TEST(WebAddresses, OnlyHttpAndHttpsInAnyCaseAreWebAddresses) {
  // The scheme has to stand at the very start and be followed by two slashes: "http:/x" has one
  // and fails, and leading spaces are not skipped.
  const std::pair<const char*, bool> rows[] = {
      {"https://api.corvane.com", true},
      {"HTTP://localhost:8765", true},
      {"HtTpS://x", true},
      {"http:/x", false},
      {"file:///C:/Windows/calc.exe", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"  https://leading.space", false},
      {"ms-settings:", false},
  };
  for (const auto& [address, web] : rows) {
    SCOPED_TRACE(address);
    EXPECT_EQ(corvane_skyloom::is_web_address(address), web);
  }
}

TEST_F(ApplicationWiring, OnlyWebAddressesReachTheShell) {
  Application& app = start();
  app.open_website();
  app.open_service();
  {
    std::lock_guard guard(host_->lock);
    EXPECT_THAT(host_->opened,
                ElementsAre("https://api.corvane.test/sky-loom", "https://api.corvane.test"));
    host_->opened.clear();
  }

  // An address from the settings file or the environment that would start a program.
  skyloom_test::ScopedEnv program(std::string(corvane_skyloom::config::API_BASE_ENV),
                                  "C:\\Windows\\System32\\calc.exe");
  // The variable changed after start(), and the refusal expected below shows that the address is
  // read anew at each opening.
  app.open_service();
  std::thread tray([&] { app.open_website(); });
  tray.join();
  std::lock_guard guard(host_->lock);
  EXPECT_TRUE(host_->opened.empty());
  EXPECT_THAT(log_.lines(),
              Contains("WARNING Not opening C:\\Windows\\System32\\calc.exe: not a web address"));
}

// The diagnostics window's "Open log folder" goes through the host's shell; a refusal is logged.
TEST_F(ApplicationWiring, TheLogFolderIsShownThroughTheHostsShell) {
  Application& app = start();
  app.open_log_folder();
  // Makes the second opening fail. The fake still records that request, so two folders are
  // expected.
  host_->folder_failure = "shell error 2";
  app.open_log_folder();
  std::lock_guard guard(host_->lock);
  EXPECT_THAT(host_->folders,
              ElementsAre(corvane_skyloom::config::log_dir(), corvane_skyloom::config::log_dir()));
  EXPECT_THAT(log_.lines(), Contains("WARNING Could not open the log folder: shell error 2"));
}

}  // namespace
