// Updates through the application: a check from the tray finds, downloads and announces a newer
// version once; "Restart to update" starts the verified installer and ends the program, waits
// while a flight is active, and never starts an installer changed on disk. The real verifier and
// the feeds and keys of make_update_feed_material.py; fakes for the network, loop and window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "corvane_skyloom/application.h"
#include "corvane_skyloom/platform/precise_sleep.h"
#include "corvane_skyloom/telemetry_journal.h"
#include "desktop_fakes.h"
#include "storage_fakes.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace platform = corvane_skyloom::platform;
namespace update_check = corvane_skyloom::update_check;
using corvane_skyloom::Application;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// The fixture hands this address to the application in CORVANE_API_BASE, and FakeNetwork serves
// the feed under it. Both must use the same string, or the feed requests would fall through to the
// service answer.
const std::string BASE = "https://updates.corvane.test";
const std::string INSTALLER = "CorvaneSkyloom-1.3.0-setup.exe";
constexpr std::string_view TOKEN = "crvn_dev_applicationupdates1";

std::filesystem::path material(const std::string& name) {
  return std::filesystem::path(SKYLOOM_UPDATE_FEED_MATERIAL) / name;
}

// The feed and the installer at their addresses; every service call answers with an active flight
// when `flying`, else with none.
class FakeNetwork final : public platform::HttpTransport {
 public:
  explicit FakeNetwork(bool flying) : flying_(flying) {}
  // The address is compared whole. The feed, its signature and the installer come back as raw file
  // bytes without headers; any other address, whatever its path, gets the JSON service answer with
  // status 200, so an unexpected request does not show up as a network failure.
  platform::HttpResult exchange(const platform::HttpRequest& request) override {
    const std::map<std::string, std::string> files = {
        {BASE + "/sky-loom/updates/stable.json", "good.json"},
        {BASE + "/sky-loom/updates/stable.json.sig", "good.json.sig"},
        {BASE + "/sky-loom/updates/" + INSTALLER, INSTALLER},
    };
    if (const auto file = files.find(request.url); file != files.end()) {
      return platform::HttpResponse{200, {}, skyloom_test::read_file(material(file->second))};
    }
    const nlohmann::json flight = {{"id", "7f3a9c12-0000-4000-8000-000000000001"},
                                   {"dep_icao", "EGLL"}};
    // A default-constructed JSON value is null, so without a flight the key active_flight is still
    // present and holds null.
    return platform::HttpResponse{
        200,
        {{"Content-Type", "application/json"}},
        nlohmann::json{{"ok", true}, {"active_flight", flying_ ? flight : nlohmann::json()}}
            .dump()};
  }

 private:
  bool flying_;
};

class NoSimulator final : public platform::SimConnectLink {
 public:
  std::unique_ptr<platform::SimConnection> open() override {
    throw platform::SimConnectError("the simulator is not running");
  }
};

class FakeUpdateHost final : public platform::UpdateHost {
 public:
  bool installs() const override { return true; }
  bool checks_turned_off_by_policy() override { return policy; }
  // Records the path instead of running anything. After this empty answer the first test expects
  // the program to ask to quit.
  std::optional<std::string> start_installer(const std::filesystem::path& path) override {
    std::lock_guard guard(lock);
    started.push_back(path);
    return std::nullopt;
  }
  // Returns a copy made under the lock, so a test can inspect the paths without holding it.
  std::vector<std::filesystem::path> started_now() {
    std::lock_guard guard(lock);
    return started;
  }
  // Read without the lock, so a test sets it before start().
  bool policy = false;
  std::mutex lock;
  std::vector<std::filesystem::path> started;
};

class Loop final : public corvane_skyloom::TaskLoop {
 public:
  // The queue is locked because background work may post while the test's thread drains it. The
  // tasks themselves run only inside run_until, on the thread that calls it.
  void post(std::function<void()> task) override {
    std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
  }
  // The scheduled checks are left alone: the test asks for its own.
  void post_after(int, std::function<void()>) override {}
  // Only counts the request. Nothing stops, so a test can still look at the application
  // afterwards.
  void request_quit() override {
    std::lock_guard guard(lock_);
    ++quits;
  }
  // Stands in for the desktop's event loop: runs posted tasks in rounds until done() holds, and
  // returns false after 20 seconds so that a missing result fails the test instead of hanging it.
  // The condition is checked first, so one that already holds returns before any posted task runs.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::vector<std::function<void()>> due;
      {
        std::lock_guard guard(lock_);
        // Taking the whole batch out lets the tasks run with the lock released. A task that posts
        // another would otherwise deadlock on this mutex; its new task waits for the next round.
        due.swap(tasks_);
      }
      for (auto& task : due)
        task();
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  int quit_requests() {
    std::lock_guard guard(lock_);
    return quits;
  }

 private:
  std::mutex lock_;
  std::vector<std::function<void()>> tasks_;
  int quits = 0;
};

// Keeps the history of update lines and ignores the other calls. The size of the list tells how
// often the window was updated, and its last element is what the user would see now. The list has
// no lock, so show_update has to arrive on the test's thread.
class Window final : public corvane_skyloom::ApplicationWindow {
 public:
  void show_view(bool) override {}
  void show_pairing(const corvane_skyloom::view::PairingView&) override {}
  void draw(const corvane_skyloom::Snapshot&) override {}
  bool confirm_unpair() override { return false; }
  void show_unpair_failure(const std::optional<std::string>&) override {}
  void show_update(const update_check::WindowLine& line) override { lines.push_back(line); }
  std::vector<update_check::WindowLine> lines;
};

class ApplicationUpdates : public testing::Test {
 protected:
  // Fills the services before the application is built from them, and connects the window and the
  // notification callback before app_->start(), so that no early result is missed. Changes to
  // updates_ belong before this call.
  void start(bool paired, bool flying) {
    services_.transport = std::make_shared<FakeNetwork>(flying);
    auto vault = std::make_unique<skyloom_test::FakeVault>();
    if (paired) {
      // The vault entry is what makes the application paired, so it must be there before the
      // application is created.
      vault->entries[{std::string(corvane_skyloom::storage::SERVICE),
                      std::string(corvane_skyloom::storage::ACCOUNT)}] = std::string(TOKEN);
    }
    services_.vault = std::move(vault);
    services_.protection = std::make_unique<skyloom_test::FakeProtection>();
    auto run_key = std::make_unique<skyloom_test::FakeRunKey>();
    run_key->is_supported = false;
    services_.run_key = std::move(run_key);
    services_.simconnect = std::make_shared<NoSimulator>();
    services_.host = std::make_unique<skyloom_test::FakeHost>();
    services_.signatures = platform::make_signature_verifier();
    services_.updates = updates_;
    services_.sleep = platform::precise_sleep;
    app_ =
        std::make_unique<Application>(services_, loop_, corvane_skyloom::journal_in_data_folder());
    app_->attach(&window_);
    app_->set_notify([this](const corvane_skyloom::tray_menu::Notification& note) {
      notes_.push_back(note);
      return true;
    });
    app_->start();
  }
  // Quits while the fixture's fields still exist: the application holds a pointer to window_, and
  // the notification callback writes to notes_.
  ~ApplicationUpdates() override {
    if (app_) app_->quit();
  }
  std::filesystem::path installer() const { return home_.data_dir() / "updates" / INSTALLER; }
  // The emptiness check comes first because back() on an empty list is undefined.
  bool ready() { return !window_.lines.empty() && window_.lines.back().restart_offered; }

  skyloom_test::ScopedDataHome home_;
  skyloom_test::ScopedEnv api_{"CORVANE_API_BASE", BASE};
  skyloom_test::ScopedEnv key_{"CORVANE_UPDATE_TEST_KEY", material("trusted.pub.pem").string()};
  std::shared_ptr<FakeUpdateHost> updates_ = std::make_shared<FakeUpdateHost>();
  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
  platform::Services services_;
  Window window_;
  std::vector<corvane_skyloom::tray_menu::Notification> notes_;
  // Declared last, so destroyed first, before the window, the notes, the loop and the environment
  // overrides that it may use.
  std::unique_ptr<Application> app_;
};

TEST_F(ApplicationUpdates, ReadyOnceThenRestartStartsTheVerifiedInstallerAndEnds) {
  skyloom_test::LogCapture log;
  start(false, false);
  app_->check_for_updates();
  ASSERT_TRUE(loop_->run_until([&] { return ready(); }));
  // This build (0.x) is older than the feed's lowest safe version, 1.1.0: the window says so too.
  EXPECT_THAT(window_.lines.back().text, HasSubstr(update_check::ready_text({1, 3, 0})));
  EXPECT_THAT(window_.lines.back().text, HasSubstr("no longer considered safe"));
  EXPECT_TRUE(window_.lines.back().warning);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].text,
            "Skyloom 1.3.0 is ready \xE2\x80\x94 it installs when you are not flying");
  EXPECT_TRUE(std::filesystem::exists(installer()));
  EXPECT_TRUE(std::filesystem::exists(home_.data_dir() / "updates.json"));
  // The same feed again: no second notification.
  app_->check_for_updates();
  // The second window line shows that the repeated check has reported its result. Counting
  // notifications earlier could pass merely because the check was still running.
  ASSERT_TRUE(loop_->run_until([&] { return window_.lines.size() >= 2; }));
  EXPECT_EQ(notes_.size(), 1u);
  EXPECT_THAT(app_->diagnostics_text(), HasSubstr("1.3.0 ready to install"));

  app_->restart_to_update();

  // The loop is not run between the restart and these checks, so the installer start and the quit
  // request must both have happened when restart_to_update returns.
  const auto started = updates_->started_now();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], installer());
  EXPECT_TRUE(started[0].is_absolute());
  EXPECT_EQ(loop_->quit_requests(), 1);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("INFO Installing update 1.3.0")));
}

TEST_F(ApplicationUpdates, AnInstallerChangedOnDiskNeverStarts) {
  start(false, false);
  app_->check_for_updates();
  ASSERT_TRUE(loop_->run_until([&] { return ready(); }));
  std::string bytes = skyloom_test::read_file(installer());
  // Flips the lowest bit of one byte. The length stays the same, so a size comparison alone would
  // not notice the change.
  bytes[10] ^= 1;
  skyloom_test::write_file(installer(), bytes);
  // Created after the download, so that the refusal found below comes from the restart and not
  // from the check.
  skyloom_test::LogCapture log;

  app_->restart_to_update();

  EXPECT_TRUE(updates_->started_now().empty());
  EXPECT_EQ(loop_->quit_requests(), 0);
  EXPECT_THAT(log.lines(),
              Contains(HasSubstr("WARNING Update feed refused: its installer's SHA-256")));
  // The refused installer also takes back the offer that ready() saw before.
  EXPECT_FALSE(window_.lines.back().restart_offered);
}

TEST_F(ApplicationUpdates, RestartWaitsWhileAFlightIsActive) {
  start(true, true);
  app_->check_for_updates();
  ASSERT_TRUE(loop_->run_until([&] { return ready(); }));
  // The engine learns of the flight from its first heartbeat.
  ASSERT_TRUE(
      loop_->run_until([&] { return app_->diagnostics_text().find("EGLL") != std::string::npos; }));

  // The wait for EGLL above matters: called before the application knew of the flight, the restart
  // would have nothing to wait for and could start the installer.
  app_->restart_to_update();

  EXPECT_TRUE(updates_->started_now().empty());
  EXPECT_EQ(loop_->quit_requests(), 0);
  EXPECT_THAT(window_.lines.back().text, HasSubstr(std::string(update_check::WAITING_TEXT)));
  // A waiting restart is no longer offered, so ready() would now be false although the installer
  // is downloaded.
  EXPECT_FALSE(window_.lines.back().restart_offered);
}

TEST_F(ApplicationUpdates, ThePolicyTurnsEvenTheTraysCheckOff) {
  updates_->policy = true;
  start(false, false);
  skyloom_test::LogCapture log;
  app_->check_for_updates();
  // The refusal is expected in the log as soon as the call returns, without a turn of the loop.
  EXPECT_THAT(log.lines(),
              Contains("INFO Update checks are turned off by the administrator's policy"));
  // That nothing happens cannot be waited for with a condition, so a fixed pause gives a wrongly
  // started download time to leave a trace.
  std::this_thread::sleep_for(200ms);
  loop_->run_until([] { return true; });
  EXPECT_TRUE(window_.lines.empty());
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "updates"));
}

}  // namespace
