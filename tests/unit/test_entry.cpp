#include "corvane_skyloom/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/loopback_socket.h"
#include "corvane_skyloom/platform/session_guard.h"
#include "corvane_skyloom/startup.h"
#include "corvane_skyloom/text.h"
#include "desktop_fakes.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace entry = corvane_skyloom::entry;
namespace startup = corvane_skyloom::startup;
using corvane_skyloom::DesktopApplication;
using corvane_skyloom::InstanceLock;
using corvane_skyloom::platform::LoopbackListener;
using skyloom_test::FakeRunKey;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::StartsWith;

constexpr const char* kApiBase = "http://127.0.0.1:9";

// Port 0 lets the system choose an unused port. The probe is closed before returning, or the
// sequence under test would find its own port taken.
std::uint16_t free_port() {
  auto probe = LoopbackListener::open(0, 1);
  const auto port = probe->port();
  probe->close();
  return port;
}

// Finds out by listening for a moment and closing at once, so the check leaves the port as it was.
// Any standard exception from open() counts as "taken".
bool port_is_free(std::uint16_t port) {
  try {
    LoopbackListener::open(port, 1)->close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// What a stand-in application saw, shared with the test (the application itself is destroyed
// by the sequence).
struct Record {
  // Covers `calls` only. The plain fields below are read by the tests after the sequence has
  // returned, when the user thread has been joined.
  std::mutex lock;
  std::vector<std::string> calls;
  std::thread::id loop_thread;
  std::thread::id show_thread;
  // Starts as false so that a destructor or session end that never happened fails the test instead
  // of passing unnoticed.
  bool port_free_at_destruction = false;
  bool port_free_at_session_end = false;
  std::size_t log_lines_at_session_end = 0;
  void add(std::string call) {
    std::lock_guard guard(lock);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard guard(lock);
    return calls;
  }
};

// Runs posted tasks on the thread that called run(), like an interface loop. `during_run` is
// what the "user" does while the loop runs; the loop ends when it returns (the user's Exit).
class StandInApp final : public DesktopApplication {
 public:
  StandInApp(std::shared_ptr<Record> record, std::uint16_t port,
             std::function<void(StandInApp&)> during_run)
      : record_(std::move(record)), port_(port), during_run_(std::move(during_run)) {}
  // Probing here pins the order of the exit: the record holds true only if the sequence gave the
  // port up before it destroyed the application.
  ~StandInApp() override { record_->port_free_at_destruction = port_is_free(port_); }

  // The queue is drained before the loop ends: with quit_ set and one task waiting, the wait
  // returns, the task runs, and only the next pass finds the queue empty and breaks. A task posted
  // just before quit() is therefore not lost.
  void run() override {
    record_->add("run");
    record_->loop_thread = std::this_thread::get_id();
    std::thread user;
    // Joined however the loop ends, a failing task included.
    struct Join {
      // Destroying a joinable std::thread ends the process, so the join must also happen when a
      // task throws. Join is declared after `user` and so is destroyed before it.
      std::thread& thread;
      ~Join() {
        if (thread.joinable()) thread.join();
      }
    } join{user};
    if (during_run_) {
      // A thread of its own lets `during_run` block in wait_for_show() while the loop goes on
      // working on the calling thread.
      user = std::thread([this] {
        during_run_(*this);
        quit();
      });
    } else {
      quit();
    }
    // Declared after `join`, so on the way out the mutex is released before the user thread is
    // joined. The other way round, that thread could wait for the mutex in quit() while this one
    // waits for it to finish.
    std::unique_lock guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] { return quit_ || !tasks_.empty(); });
      // The wait returns for a task or for quit_, so an empty queue here means that quit was asked
      // for.
      if (tasks_.empty()) break;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Tasks may call post(), quit() or show_window(), which take the same non-recursive mutex;
      // holding it here would deadlock. An exception from the task leaves run() and reaches the
      // sequence, which the Failure tests rely on.
      guard.unlock();
      task();
      guard.lock();
    }
  }
  // May be called from another thread, and before run(): the task then stays in the queue until
  // the loop starts.
  void post(std::function<void()> task) override {
    std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
    changed_.notify_all();
  }
  void show_window() override {
    record_->show_thread = std::this_thread::get_id();
    // Recorded before shows_ goes up, so whoever wait_for_show() releases finds the call already
    // in the record.
    record_->add("show_window");
    std::lock_guard guard(lock_);
    ++shows_;
    changed_.notify_all();
  }
  void hide_to_tray() override { record_->add("hide_to_tray"); }
  // end_session() calls this without a check, so the sequence has to set it before the session can
  // end; calling an empty std::function throws.
  void set_session_end(std::function<void()> finish) override { session_end_ = std::move(finish); }
  // For `during_run`: Windows ends the session. The application finishes the exit sequence on its
  // loop before it answers, then its loop ends.
  void end_session(std::function<std::size_t()> log_lines) {
    // Only queues the work and returns, after which the user thread calls quit(). The loop still
    // runs this task first because it empties the queue before it ends.
    post([this, log_lines] {
      record_->add("session_end");
      session_end_();
      // Port and log are sampled between the callback's return and quit(), so they show what was
      // finished while the application was still answering, not what run_startup_sequence did
      // after the loop.
      record_->port_free_at_session_end = port_is_free(port_);
      record_->log_lines_at_session_end = log_lines();
      quit();
    });
  }
  // Harmless to repeat: at a session's end both the posted task and the user thread call it.
  void quit() override {
    std::lock_guard guard(lock_);
    quit_ = true;
    changed_.notify_all();
  }

  // For `during_run`: waits until show_window has run on the loop.
  bool wait_for_show() {
    // Counting shows means one that ran before the wait began is seen too. The time limit turns a
    // lost request into a false result instead of a hanging test.
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 30s, [&] { return shows_ > 0; });
  }

 private:
  std::shared_ptr<Record> record_;
  std::uint16_t port_;
  std::function<void(StandInApp&)> during_run_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::function<void()> session_end_;
  bool quit_ = false;
  int shows_ = 0;
};

class Sequence : public ::testing::Test {
 protected:
  // `deps` holds a pointer to `key`, and the factory captures the fixture. The factory reads
  // `during_run` only when the sequence calls it, so a test can still assign it in its body.
  Sequence() {
    deps.run_key = &key;
    deps.lock_port = port;
    entry::use_platform_for_instances(deps);
    deps.make_application = [this] {
      ++built;
      return std::make_unique<StandInApp>(record, port, during_run);
    };
  }

  // The lines logged before the instance lock is tried. A launch that hands over logs them as
  // well, which is why they are kept apart from reconciled().
  std::vector<std::string> opening() const {
    return {"INFO " + std::string(58, '='),
            "INFO Corvane Skyloom v" + std::string(corvane_skyloom::VERSION) + " starting up",
            "INFO API base: " + std::string(kApiBase)};
  }
  std::vector<std::string> reconciled() const {
    return {"INFO Single-instance lock acquired on 127.0.0.1:" + std::to_string(port),
            "INFO First run \xE2\x80\x94 enabling start-with-Windows by default",
            "INFO Corvane Skyloom will start with Windows: " + startup::command_line(),
            "INFO Start with Windows: Enabled"};
  }

  // Members are destroyed in reverse order: `deps` goes before the key it points to, and the
  // scoped environment goes last. `port` has its value before the constructor body uses it.
  skyloom_test::ScopedDataHome home;
  skyloom_test::ScopedEnv api{"CORVANE_API_BASE", kApiBase};
  std::uint16_t port = free_port();
  FakeRunKey key;
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::function<void(StandInApp&)> during_run;
  // Counts calls of the fixture's own factory; a test that replaces make_application leaves it at
  // 0.
  int built = 0;
  entry::StartupDeps deps;
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The sequence reaches the platform only through what it is given: without the Run key or the
// lock's parts it refuses to start, before building anything.
TEST_F(Sequence, WithoutTheRunKeyOrTheLocksPartsNothingStarts) {
  // Each attempt works on a fresh copy of `deps` that lacks one part, so the two refusals are
  // tested apart. The exception reaches the caller here, whereas a failure while building the
  // application becomes status 1.
  entry::StartupDeps no_key = deps;
  no_key.run_key = nullptr;
  EXPECT_THROW(entry::run_startup_sequence({}, no_key), std::invalid_argument);
  entry::StartupDeps no_lock = deps;
  no_lock.lock_parts = nullptr;
  EXPECT_THROW(entry::run_startup_sequence({}, no_lock), std::invalid_argument);
  EXPECT_EQ(built, 0);
}

TEST_F(Sequence, FirstRunThenExitLogsEveryStepAndEndsWithZero) {
  skyloom_test::LogCapture log;
  EXPECT_EQ(entry::run_startup_sequence({}, deps), 0);

  // The whole log is compared: 3 opening lines, 4 for the lock and the preference, 1 for the exit.
  // An extra, missing or reordered line fails the test.
  auto expected = concat(opening(), reconciled());
  expected.push_back("INFO Corvane Skyloom exited cleanly");
  EXPECT_THAT(log.lines(), ElementsAreArray(expected));
  EXPECT_THAT(record->snapshot(), ElementsAre("run"));
  EXPECT_TRUE(record->port_free_at_destruction);
  EXPECT_EQ(key.values[std::string(startup::VALUE_NAME)], startup::command_line());
  // Read back through the settings module, so the default was saved and not just applied to the
  // Run key.
  EXPECT_EQ(corvane_skyloom::config::load_settings()["start_with_windows"], true);
}

TEST_F(Sequence, TheSessionsEndFinishesTheExitBeforeTheApplicationAnswersAndOnlyOnce) {
  skyloom_test::LogCapture log;
  // `log` is captured by reference and read on the loop's thread; it outlives the call because it
  // is declared in the test body.
  during_run = [&log](StandInApp& app) { app.end_session([&log] { return log.lines().size(); }); };
  EXPECT_EQ(entry::run_startup_sequence({}, deps), 0);

  auto expected = concat(opening(), reconciled());
  expected.push_back("INFO Corvane Skyloom exited cleanly");
  EXPECT_THAT(log.lines(), ElementsAreArray(expected));
  // Already true while the application was still answering the end of the session.
  EXPECT_TRUE(record->port_free_at_session_end);
  // All 8 lines, the exit line included, were there when the callback returned. With the exact
  // comparison above, this also shows that the exit was not logged again after the loop ended.
  EXPECT_EQ(record->log_lines_at_session_end, expected.size());
  EXPECT_THAT(record->snapshot(), ElementsAre("run", "session_end"));
}

TEST_F(Sequence, SecondLaunchBringsTheWindowForwardOnTheInterfaceThread) {
  // The signal goes over the real port from the user thread. Waiting for the show keeps the loop
  // alive; returning at once would call quit(), and the loop could end before the request was
  // posted.
  during_run = [this](StandInApp& app) {
    EXPECT_TRUE(corvane_skyloom::signal_existing_instance(port));
    EXPECT_TRUE(app.wait_for_show());
  };
  skyloom_test::LogCapture log;
  EXPECT_EQ(entry::run_startup_sequence({}, deps), 0);
  EXPECT_THAT(record->snapshot(), ElementsAre("run", "show_window"));
  // The request comes in from outside the loop, so equal thread ids show that it was passed on
  // through post() and not carried out where it arrived.
  EXPECT_EQ(record->show_thread, record->loop_thread);
  EXPECT_THAT(log.lines(), ::testing::Contains(
                               "INFO Second launch detected \xE2\x80\x94 showing existing window"));
}

TEST_F(Sequence, ShowSentWhileBuildingIsCarriedOutOnceTheLoopRuns) {
  // A signal that succeeds inside the factory shows that the sequence already listens before an
  // application exists, so it has to keep the request until the loop can take it.
  deps.make_application = [this] {
    // A second launch arrives while the window is still being built.
    EXPECT_TRUE(corvane_skyloom::signal_existing_instance(port));
    return std::make_unique<StandInApp>(record, port,
                                        [](StandInApp& app) { EXPECT_TRUE(app.wait_for_show()); });
  };
  skyloom_test::LogCapture log;
  EXPECT_EQ(entry::run_startup_sequence(std::vector<std::string>{"--tray"}, deps), 0);
  // Hidden first, then shown again: the window ends up in front despite "--tray".
  EXPECT_THAT(record->snapshot(), ElementsAre("hide_to_tray", "run", "show_window"));
}

// `name` becomes part of the GoogleTest name, so it must be unique and hold only letters, digits
// and underscores. The same goes for the other parameter tables.
struct TrayCase {
  const char* name;
  std::vector<std::string> args;
  bool hidden;
};

// Sequence already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class TrayArgument : public Sequence, public ::testing::WithParamInterface<TrayCase> {};

TEST_P(TrayArgument, OnlyTheExactArgumentStartsHidden) {
  skyloom_test::LogCapture log;
  EXPECT_EQ(entry::run_startup_sequence(GetParam().args, deps), 0);
  if (GetParam().hidden) {
    // The order counts: hiding comes before the loop starts, not as a task inside it.
    EXPECT_THAT(record->snapshot(), ElementsAre("hide_to_tray", "run"));
  } else {
    EXPECT_THAT(record->snapshot(), ElementsAre("run"));
  }
}

// Each near miss differs from "--tray" in one respect, such as case, hyphens, a trailing space or
// a value, so trimming, case folding or prefix matching would make a row fail.
INSTANTIATE_TEST_SUITE_P(
    Arguments, TrayArgument,
    ::testing::Values(
        TrayCase{"none", {}, false}, TrayCase{"exact", {"--tray"}, true},
        TrayCase{"among_others", {"--verbose", "x", "--tray", "y"}, true},
        TrayCase{"upper_case", {"--TRAY"}, false}, TrayCase{"title_case", {"--Tray"}, false},
        TrayCase{"one_hyphen", {"-tray"}, false}, TrayCase{"three_hyphens", {"---tray"}, false},
        TrayCase{"no_hyphen", {"tray"}, false}, TrayCase{"trailing_space", {"--tray "}, false},
        TrayCase{"with_value", {"--tray=1"}, false}),
    [](const auto& row) { return std::string(row.param.name); });

// The running instance of this session, as a second launch meets it.
class RunningInstance {
 public:
  explicit RunningInstance(std::uint16_t port)
      : lock_(port, corvane_skyloom::platform_lock_parts(port)) {
    // Expected to succeed even if another listener already has the port: the lock belongs to the
    // session, and the port only serves to reach its holder.
    EXPECT_TRUE(lock_.acquire());
    lock_.listen([this] {
      std::lock_guard guard(mutex_);
      ++shows_;
      changed_.notify_all();
    });
  }
  // The callback given to listen() notifies this wait, so a test can tell that the request has
  // arrived before it compares the count.
  bool wait_for_show() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, 30s, [&] { return shows_ > 0; });
  }
  int shows() {
    std::lock_guard guard(mutex_);
    return shows_;
  }

 private:
  InstanceLock lock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int shows_ = 0;
};

// A second launch hands over and ends, building nothing, whatever else is connected to the port:
// the request is taken beside a client that says nothing, and only the running instance's
// process may take the foreground.
TEST_F(Sequence, HandsOverToTheRunningInstanceWithoutBuildingAnything) {
  // The running instance lives for one pass only; it has to give up lock and port before the next
  // pass creates its successor on the same port.
  for (const bool silent_client : {false, true}) {
    SCOPED_TRACE(silent_client ? "a silent client on the port" : "the port to itself");
    RunningInstance running(port);
    std::optional<corvane_skyloom::platform::LoopbackStream> silent;
    // Connected before the launch and kept open to the end of the pass, so the real request has to
    // be served while this connection is pending.
    if (silent_client) silent = corvane_skyloom::platform::LoopbackStream::connect(port, 5s);
    std::vector<std::uint32_t> foreground;
    // Captures a vector local to this pass; the next pass replaces the function before it starts
    // the sequence again.
    deps.allow_foreground = [&](std::uint32_t process_id) { foreground.push_back(process_id); };
    skyloom_test::LogCapture log;
    EXPECT_EQ(entry::run_startup_sequence({}, deps), 0);
    EXPECT_TRUE(running.wait_for_show());

    // Holder and second launch share the test process, so the holder's id in the log and the id
    // allowed to the foreground are both this process's own.
    const auto own = std::to_string(corvane_skyloom::platform::own_process_id());
    EXPECT_THAT(log.lines(),
                ElementsAreArray(concat(
                    opening(),
                    {"INFO Another Skyloom instance already holds the lock (held in this session "
                     "by process " +
                         own + ")",
                     // The running instance's own line (it runs in this process): it has taken
                     // the request before the launch ends.
                     "INFO Second launch detected \xE2\x80\x94 showing existing window",
                     "INFO Corvane Skyloom is already running \xE2\x80\x94 brought the existing "
                     "window forward"})));
    EXPECT_THAT(foreground, ElementsAre(corvane_skyloom::platform::own_process_id()));
    EXPECT_EQ(running.shows(), 1);
    EXPECT_EQ(built, 0);
    // The hand-over ends before the start-with-Windows preference is touched: no Run key value and
    // no settings file.
    EXPECT_TRUE(key.values.empty());
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "settings.json"));
  }
}

// While an instance runs, a second launch never starts beside it, even when its request is not
// taken or cannot be sent: it ends with 0 all the same.
TEST_F(Sequence, ASecondLaunchNeverRunsBesideTheInstance) {
  struct Row {
    const char* name;
    bool foreign_on_port;  // another program holds the port: the instance cannot be reached
  };
  for (const Row& row : {Row{"request not taken", false}, Row{"instance without the port", true}}) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<LoopbackListener> foreign;
    // Opened before the running instance, so the instance gets the session lock but not the port.
    // In the other order the foreign listener could not have the port.
    if (row.foreign_on_port) foreign = LoopbackListener::open(port, 4);
    RunningInstance running(port);
    int signals = 0;
    // Replaces the real signal and reports failure, so nothing reaches the running instance and
    // its show count stays 0 in both rows.
    deps.signal_existing = [&](std::uint16_t) {
      ++signals;
      return false;
    };
    skyloom_test::LogCapture log;
    EXPECT_EQ(entry::run_startup_sequence({}, deps), 0);

    const auto lines = log.lines();
    if (row.foreign_on_port) {
      // Without a listening instance the launch does not even try to signal, so the count tells
      // "cannot be sent" from "not taken".
      EXPECT_EQ(signals, 0);
      EXPECT_THAT(lines, ::testing::Contains("INFO The running instance does not listen on "
                                             "127.0.0.1:" +
                                             std::to_string(port) + "; its window stays as it is"));
    } else {
      EXPECT_EQ(signals, 1);
    }
    EXPECT_EQ(lines.back(),
              "INFO Corvane Skyloom is already running \xE2\x80\x94 brought the existing window "
              "forward");
    EXPECT_EQ(built, 0);
    EXPECT_EQ(running.shows(), 0);
  }
}

// A program on the port that never takes a request neither keeps the program from starting nor
// counts as a running instance: the launch says so at ERROR and runs as the only one.
TEST_F(Sequence, AForeignProgramOnThePortDoesNotStopTheProgram) {
  // Unlike the test above, nobody holds the session lock here; only the port is taken, and the
  // launch goes on.
  auto foreign = LoopbackListener::open(port, 4);
  skyloom_test::LogCapture log;
  EXPECT_EQ(entry::run_startup_sequence({}, deps), 0);

  const auto lines = log.lines();
  // Fatal if it fails, because the lines below index into the vector.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[3], "INFO Single-instance lock acquired for this session");
  // The text in between is the reason for the failure, which can differ between systems, so only
  // the fixed start and end are compared.
  EXPECT_THAT(lines[4], StartsWith("ERROR Could not listen on 127.0.0.1:" + std::to_string(port) +
                                   " for second launches: "));
  EXPECT_THAT(lines[4], EndsWith("; a second launch cannot bring this window forward"));
  EXPECT_EQ(built, 1);
  EXPECT_THAT(record->snapshot(), ElementsAre("run"));
  EXPECT_EQ(lines.back(), "INFO Corvane Skyloom exited cleanly");
  EXPECT_EQ(corvane_skyloom::config::load_settings()["start_with_windows"], true);
}

struct FailureCase {
  const char* name;
  bool while_building;
};

class Failure : public Sequence, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, IsLoggedWithItsTraceReleasesTheLockAndEndsWithOne) {
  if (GetParam().while_building) {
    // The return type has to be written out: a body that only throws would make the lambda return
    // void, which does not fit make_application.
    deps.make_application = []() -> std::unique_ptr<DesktopApplication> {
      throw std::runtime_error("the main window could not be created");
    };
  } else {
    during_run = [](StandInApp& app) {
      // Thrown from a posted task, the exception leaves run() on the sequence's thread. Thrown
      // directly in `during_run` it would escape a std::thread and end the process.
      app.post([] { throw std::runtime_error("the main window could not be created"); });
    };
  }
  skyloom_test::LogCapture log;
  EXPECT_EQ(entry::run_startup_sequence({}, deps), 1);

  auto expected = concat(opening(), reconciled());
  expected.push_back("ERROR Fatal startup error: the main window could not be created");
  EXPECT_THAT(log.lines(), ElementsAreArray(expected));
  EXPECT_THAT(log.traces().back(),
              EndsWith("\nruntime_error: the main window could not be created"));
  EXPECT_TRUE(port_is_free(port));
  if (!GetParam().while_building) {
    EXPECT_TRUE(record->port_free_at_destruction);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Failure,
                         ::testing::Values(FailureCase{"while_building", true},
                                           FailureCase{"in_the_interface_loop", false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Sequence, SettingsThatCannotBeSavedDoNotStopTheStartUp) {
  std::filesystem::create_directories(home.data_dir() / "settings.json");  // a folder in the way
  skyloom_test::LogCapture log;
  EXPECT_EQ(entry::run_startup_sequence({}, deps), 0);

  const auto lines = log.lines();
  // The usual 8 lines plus the 2 errors, which stand at 6 and 7 and push the state and exit lines
  // to 8 and 9.
  ASSERT_EQ(lines.size(), 10u);
  // The settings module says which file and why; the sequence says what was not done.
  EXPECT_THAT(lines[6], StartsWith("ERROR Settings file "));
  EXPECT_THAT(lines[6], EndsWith("; it is left unchanged"));
  EXPECT_THAT(lines[7], StartsWith("ERROR Could not apply the start-with-Windows preference: "));
  EXPECT_THAT(log.traces()[7], StartsWith("Trace (most recent call last):"));
  EXPECT_EQ(lines[8], "INFO Start with Windows: Enabled");
  EXPECT_EQ(lines[9], "INFO Corvane Skyloom exited cleanly");
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir() / "settings.json"));
  EXPECT_THAT(record->snapshot(), ElementsAre("run"));
}

// --- The outer entry and its emergency record ------------------------------------------------

std::vector<std::string> split(const std::string& text, const std::string& line_end) {
  // Keeps empty pieces, so text that ends with a line end yields a last empty string: "a\nb\n"
  // gives "a", "b" and "". `line_end` must not be empty, or the search would never move on.
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto at = text.find(line_end); at != std::string::npos; at = text.find(line_end, from)) {
    lines.push_back(text.substr(from, at - from));
    from = at + line_end.size();
  }
  lines.push_back(text.substr(from));
  return lines;
}

TEST(OuterEntry, FailedPreparationLeavesAnEmergencyRecordAndGoesOn) {
  skyloom_test::TempDir root;
  // A folder name beyond ASCII: the record must land in it, not in a mangled one.
  const auto appdata = root.path() / corvane_skyloom::text::path_from_utf8("B\xC3\xA4se");
  skyloom_test::ScopedEnv env("APPDATA", corvane_skyloom::text::path_to_utf8(appdata));
  const auto record = appdata / "Corvane" / "Skyloom" / "logs" / "skyloom.log";
  std::filesystem::create_directories(record.parent_path());
  // Written without a line end, so the test can see that the record is appended directly after the
  // 7 characters skipped by substr(7) below.
  skyloom_test::write_file(record, "earlier");

  bool sequence_ran = false;
  try {
    corvane_skyloom::skyloom_main([] { throw std::runtime_error("disk on fire"); },
                                  [&] {
                                    sequence_ran = true;
                                    return 0;
                                  });
    ADD_FAILURE() << "the failure did not go on";
  } catch (const std::runtime_error& error) {
    // The original exception must come out of skyloom_main after the record is written; the record
    // does not replace it.
    EXPECT_STREQ(error.what(), "disk on fire");
  }
  EXPECT_FALSE(sequence_ran);

  const std::string line_end(corvane_skyloom::platform::text_line_end());
  const std::string text = skyloom_test::read_file(record);
  ASSERT_THAT(text, StartsWith("earlier"));
  const auto lines = split(text.substr(7), line_end);
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0], "FATAL startup failure before logging was available");
  EXPECT_EQ(lines[1], "Trace (most recent call last):");
  EXPECT_THAT(lines[2], StartsWith("  caught in "));
  EXPECT_EQ(lines[3], "runtime_error: disk on fire");
  EXPECT_EQ(lines[4], "");  // the record ends with a line end
  // No bare "\n" on Windows: every line end is the platform's.
  EXPECT_EQ(split(text, "\n").size(), split(text, line_end).size());
}

TEST(OuterEntry, PreparedProgramReturnsTheSequencesStatus) {
  skyloom_test::TempDir root;
  skyloom_test::ScopedEnv env("APPDATA", corvane_skyloom::text::path_to_utf8(root.path()));
  EXPECT_EQ(corvane_skyloom::skyloom_main([] {}, [] { return 7; }), 7);
  // The folder is made only when there is a failure to record.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "Corvane"));
}

struct PathCase {
  const char* name;
  std::optional<std::string> appdata;
  bool under_appdata;
};

class EmergencyPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(EmergencyPath, FollowsAppdataElseTheHomeFolder) {
  skyloom_test::TempDir home;
  const std::string home_text = corvane_skyloom::text::path_to_utf8(home.path());
  // Both home variables get the same folder, so the expectation holds whichever one the platform
  // reads.
  skyloom_test::ScopedEnv posix_home("HOME", home_text);
  skyloom_test::ScopedEnv windows_home("USERPROFILE", home_text);
  skyloom_test::ScopedEnv appdata("APPDATA", GetParam().appdata);
  // Set as a decoy: no row expects a path under it, so the emergency path must not follow it.
  skyloom_test::ScopedEnv xdg("XDG_CONFIG_HOME", home_text + "/xdg");
  // `appdata` is dereferenced only for rows marked `under_appdata`, so such a row must have a
  // value. An empty APPDATA counts as none and leads to the home folder.
  const auto base = GetParam().under_appdata
                        ? corvane_skyloom::text::path_from_utf8(*GetParam().appdata)
                        : home.path();
  EXPECT_EQ(entry::emergency_log_path(), base / "Corvane" / "Skyloom" / "logs" / "skyloom.log");
}

INSTANTIATE_TEST_SUITE_P(Environments, EmergencyPath,
                         ::testing::Values(PathCase{"appdata", "/somewhere/roaming", true},
                                           PathCase{"empty_appdata", "", false},
                                           PathCase{"no_appdata", std::nullopt, false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(OuterEntry, RecordThatCannotBeWrittenIsDroppedQuietly) {
  skyloom_test::TempDir root;
  skyloom_test::ScopedEnv env("APPDATA", corvane_skyloom::text::path_to_utf8(root.path()));
  // A plain file with the folder's name keeps the log folder from being created, so writing the
  // record has to fail.
  skyloom_test::write_file(root.path() / "Corvane", "a file where the folder should be");
  try {
    throw std::runtime_error("first failure");
  } catch (...) {
    // Called inside the handler with the exception in hand; if a second exception came out of
    // emergency_log, it would leave the test body and fail the test.
    entry::emergency_log(std::current_exception());
  }
  EXPECT_EQ(skyloom_test::read_file(root.path() / "Corvane"), "a file where the folder should be");
}

}  // namespace
