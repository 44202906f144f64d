#include "corvane_skyloom/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/loopback_socket.h"
#include "corvane_skyloom/text.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using corvane_skyloom::InstanceLock;
using corvane_skyloom::platform_lock_parts;
using corvane_skyloom::signal_existing_instance;
using corvane_skyloom::platform::LoopbackListener;
using corvane_skyloom::platform::LoopbackStream;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kShowLine = "INFO Second launch detected \xE2\x80\x94 showing existing window";

// A port that was free a moment ago: every test gets its own, so none depends on 47615.
std::uint16_t free_port() {
  auto probe = LoopbackListener::open(0, 1);
  const auto port = probe->port();
  probe->close();
  return port;
}

void send_raw(std::uint16_t port, const std::string& bytes) {
  LoopbackStream client = LoopbackStream::connect(port, 5s);
  if (!bytes.empty()) client.send_all(bytes, 5s);
  client.close();
}

// Counts on_show calls and lets the test wait for a number of them.
class ShowCounter {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard guard(lock_);
      ++count_;
      changed_.notify_all();
    };
  }
  // Waits (generously, so slow machines and Wine pass) until `n` calls have happened.
  bool wait_for(int n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 30s, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

long count_of(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

struct Payload {
  const char* name;
  std::string bytes;
  bool shows;
};

class ShowRequest : public ::testing::TestWithParam<Payload> {};

// Open connections are read in the order they came, so once a trailing "SHOW" has been acted on,
// the connection before it (whose bytes arrived first) has been read and judged.
TEST_P(ShowRequest, ActsOnlyOnShowWithinTheFirstSixteenBytes) {
  skyloom_test::LogCapture log;
  const std::uint16_t port = free_port();
  InstanceLock lock(port, platform_lock_parts(port));
  ASSERT_TRUE(lock.acquire());
  ShowCounter shows;
  lock.listen(shows.callback());

  send_raw(port, GetParam().bytes);
  send_raw(port, "SHOW");
  const int expected = GetParam().shows ? 2 : 1;
  ASSERT_TRUE(shows.wait_for(expected));
  lock.release();

  EXPECT_EQ(shows.count(), expected);
  EXPECT_EQ(count_of(log.lines(), kShowLine), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, ShowRequest,
    ::testing::Values(Payload{"exact", "SHOW", true}, Payload{"between_bytes", "xxSHOWyy", true},
                      Payload{"ending_at_byte_16", "0123456789abSHOW", true},
                      Payload{"binary_around", std::string("\0\xffSHOW\r\n", 8), true},
                      Payload{"lower_case", "show", false}, Payload{"mixed_case", "Show", false},
                      Payload{"after_16_bytes", "0123456789abcdefSHOW", false},
                      Payload{"straddling_byte_16", "0123456789abcSHOW", false},
                      Payload{"nothing_then_close", "", false}),
    [](const auto& row) { return std::string(row.param.name); });

// Connections that say nothing, even more of them than are served at once, never keep a second
// launch's request from being taken at once; each is closed after its time.
TEST(InstanceLock, SilentClientsNeverHoldUpTheNextRequest) {
  using corvane_skyloom::single_instance::MAX_OPEN_CONNECTIONS;
  skyloom_test::LogCapture log;
  const std::uint16_t port = free_port();
  InstanceLock lock(port, platform_lock_parts(port));
  ASSERT_TRUE(lock.acquire());
  ShowCounter shows;
  lock.listen(shows.callback());

  for (const std::size_t silent_count : {std::size_t{1}, MAX_OPEN_CONNECTIONS + 3}) {
    SCOPED_TRACE(silent_count);
    // Connect and send nothing, without closing.
    std::vector<LoopbackStream> silent;
    for (std::size_t i = 0; i < silent_count; ++i)
      silent.push_back(LoopbackStream::connect(port, 5s));
    if (silent_count > MAX_OPEN_CONNECTIONS) {
      // The crowd is in: the oldest gave way to the last ones.
      EXPECT_EQ(silent[silent_count - MAX_OPEN_CONNECTIONS - 1].read_some(16, 30s), "");
    }
    const int before = shows.count();
    // Half the time a silent connection is given: served beside them, not after.
    EXPECT_TRUE(signal_existing_instance(port, 1.0));
    ASSERT_TRUE(shows.wait_for(before + 1));
    // The listener gave up on the silent connections and closed them.
    EXPECT_EQ(silent.front().read_some(16, 30s), "");
    EXPECT_EQ(silent.back().read_some(16, 30s), "");
  }
  lock.release();
  EXPECT_EQ(shows.count(), 2);
}

// Where the session's guard cannot be had (here: a runtime folder others may read), the port is
// the only guard left: its holder is the instance, and a later launch hands over to it.
TEST(InstanceLock, WithoutTheSessionsGuardThePortAloneDecides) {
  if (corvane_skyloom::platform::is_windows()) {
    GTEST_SKIP() << "the guard's folder comes from the environment on POSIX hosts only";
  }
  skyloom_test::TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms(0755));
  skyloom_test::ScopedEnv folder("XDG_RUNTIME_DIR",
                                 corvane_skyloom::text::path_to_utf8(runtime.path()));
  skyloom_test::LogCapture log;
  const std::uint16_t port = free_port();
  InstanceLock first(port, platform_lock_parts(port));
  ASSERT_TRUE(first.acquire());
  EXPECT_TRUE(first.receives_hand_overs());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_THAT(log.lines()[0], StartsWith("WARNING Could not take this session's single-instance "
                                         "guard: "));
  EXPECT_THAT(log.lines()[0], ::testing::EndsWith("; the lock port alone keeps a second instance "
                                                  "out"));
  EXPECT_EQ(log.lines()[1], "INFO Single-instance lock acquired on " + first.address());

  InstanceLock second(port, platform_lock_parts(port));
  EXPECT_FALSE(second.acquire());
  EXPECT_TRUE(second.taken_by_another());
  EXPECT_FALSE(second.holder().has_value());
  first.release();
  EXPECT_TRUE(second.acquire());
}

TEST(InstanceLock, ShowSentBeforeListenIsServedOnceTheListenerStarts) {
  skyloom_test::LogCapture log;
  const std::uint16_t port = free_port();
  InstanceLock lock(port, platform_lock_parts(port));
  ASSERT_TRUE(lock.acquire());
  EXPECT_THAT(log.lines(), ElementsAre("INFO Single-instance lock acquired on 127.0.0.1:" +
                                       std::to_string(port)));
  // Waits in the backlog while the application is being built.
  EXPECT_TRUE(signal_existing_instance(port));
  ShowCounter shows;
  lock.listen(shows.callback());
  ASSERT_TRUE(shows.wait_for(1));
  lock.release();
}

// The session's guard decides, not the port: a program that holds the port neither stops the
// first launch nor lets a second one run beside it.
TEST(InstanceLock, AForeignProgramOnThePortNeitherStopsNorDuplicatesTheInstance) {
  skyloom_test::LogCapture log;
  auto foreign = LoopbackListener::open(0, 4);
  InstanceLock first(foreign->port(), platform_lock_parts(foreign->port()));

  ASSERT_TRUE(first.acquire());
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(first.receives_hand_overs());
  ShowCounter shows;
  first.listen(shows.callback());  // nothing to listen on: starts nothing
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO Single-instance lock acquired for this session");
  EXPECT_THAT(lines[1], StartsWith("ERROR Could not listen on " + first.address() +
                                   " for second launches: "));

  // A second launch finds the instance, which says it cannot take a request on the port.
  InstanceLock second(foreign->port(), platform_lock_parts(foreign->port()));
  EXPECT_FALSE(second.acquire());
  EXPECT_TRUE(second.taken_by_another());
  ASSERT_TRUE(second.holder().has_value());
  EXPECT_EQ(second.holder()->process_id, corvane_skyloom::platform::own_process_id());
  EXPECT_FALSE(second.holder()->receives_hand_overs);

  // Once the instance has ended, the next launch is the instance.
  first.release();
  EXPECT_TRUE(second.acquire());
  second.release();
  EXPECT_EQ(shows.count(), 0);
}

// A second lock of the same session (here of the same process, on the same thread) never holds
// beside the first, whatever the port does, and is told who runs and that it listens.
TEST(InstanceLock, TheSessionsGuardAdmitsOneHolderAndNamesIt) {
  skyloom_test::LogCapture log;
  const std::uint16_t port = free_port();
  InstanceLock first(port, platform_lock_parts(port));
  ASSERT_TRUE(first.acquire());
  EXPECT_TRUE(first.receives_hand_overs());
  log.clear();

  InstanceLock second(port, platform_lock_parts(port));
  EXPECT_FALSE(second.acquire());
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(second.taken_by_another());
  ASSERT_TRUE(second.holder().has_value());
  EXPECT_EQ(second.holder()->process_id, corvane_skyloom::platform::own_process_id());
  EXPECT_TRUE(second.holder()->receives_hand_overs);
  EXPECT_THAT(log.lines(), ElementsAre("INFO Another Skyloom instance already holds the lock (held "
                                       "in this session by process " +
                                       std::to_string(second.holder()->process_id) + ")"));

  // Released from another thread than the one that took it: free at once all the same.
  std::thread([&] { first.release(); }).join();
  EXPECT_TRUE(second.acquire());
  EXPECT_TRUE(second.receives_hand_overs());
}

// What a launch meets on a port it cannot bind, and whether its hand-over counts as delivered.
TEST(InstanceLock, OnlyAHolderThatTakesTheRequestCountsAsDelivered) {
  struct Row {
    const char* name;
    bool listening;  // a foreign program listens on the port but never accepts
  };
  for (const Row& row : {Row{"listens, never accepts", true}, Row{"nobody listening", false}}) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<LoopbackListener> foreign;
    std::uint16_t port = free_port();
    if (row.listening) {
      foreign = LoopbackListener::open(0, 4);
      port = foreign->port();
    }
    skyloom_test::LogCapture log;
    EXPECT_FALSE(signal_existing_instance(port, 0.5));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], StartsWith("INFO Could not reach the existing Skyloom instance: "));
  }
}

// The running program answers at once, even before listen(): a second launch never waits for
// the application to be built, and its request is carried out once listen() is called.
TEST(InstanceLock, TheHolderTakesRequestsFromAcquireOn) {
  skyloom_test::LogCapture log;
  const std::uint16_t port = free_port();
  InstanceLock lock(port, platform_lock_parts(port));
  ASSERT_TRUE(lock.acquire());
  EXPECT_TRUE(signal_existing_instance(lock.port(), 2.0));
  EXPECT_TRUE(signal_existing_instance(lock.port(), 2.0));
  ShowCounter shows;
  lock.listen(shows.callback());
  EXPECT_TRUE(shows.wait_for(2));
  EXPECT_TRUE(signal_existing_instance(lock.port(), 2.0));
  EXPECT_TRUE(shows.wait_for(3));
  lock.release();
  EXPECT_EQ(shows.count(), 3);
}

TEST(InstanceLock, ReleaseEndsTheListenerQuietlyAndFreesThePort) {
  skyloom_test::LogCapture log;
  const std::uint16_t port = free_port();
  {
    InstanceLock lock(port, platform_lock_parts(port));
    ASSERT_TRUE(lock.acquire());
    ShowCounter shows;
    lock.listen(shows.callback());
    send_raw(port, "SHOW");
    ASSERT_TRUE(shows.wait_for(1));
    log.clear();
    lock.release();
    lock.release();
    EXPECT_FALSE(lock.held());
    EXPECT_THAT(log.lines(), ElementsAre());

    // Nobody listens any more.
    EXPECT_FALSE(signal_existing_instance(port, 2.0));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("INFO Could not reach the existing Skyloom instance: "));
  }
  InstanceLock later(port, platform_lock_parts(port));
  EXPECT_TRUE(later.acquire());
  later.release();
  InstanceLock again(port, platform_lock_parts(port));
  EXPECT_TRUE(again.acquire());
}

// release() may come at any point of the listener's loop: before it first waits, while it waits,
// right after a connection. Every time it must return, leave no log line and free the port.
TEST(InstanceLock, ReleaseInterleavedWithTheListenerAlwaysEndsIt) {
  skyloom_test::LogCapture log;
  const std::uint16_t port = free_port();
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    InstanceLock lock(port, platform_lock_parts(port));
    ASSERT_TRUE(lock.acquire());
    lock.listen([] {});
    if (round % 3 == 1) std::this_thread::yield();
    if (round % 3 == 2) {
      try {
        send_raw(port, "xx");
      } catch (const std::exception&) {
      }
    }
    lock.release();
  }
  for (const auto& line : log.lines()) {
    EXPECT_THAT(line, StartsWith("INFO Single-instance lock acquired on 127.0.0.1:"));
  }
}

// --- Two processes racing for the lock -----------------------------------------------------

// The test executable doubles as a launch of the program: with this variable set to
// "<port>:<launches>" it races for the lock, then either collects the other launches' requests
// (exit 10) or hands over to the winner (exit 20; 21 when the request was not delivered).
constexpr const char* kChildVariable = "SKYLOOM_TEST_LOCK_CHILD";

int run_child(const std::string& plan) {
  const auto colon = plan.find(':');
  const auto port = static_cast<std::uint16_t>(std::stoi(plan.substr(0, colon)));
  const int launches = std::stoi(plan.substr(colon + 1));
  InstanceLock lock(port, platform_lock_parts(port));
  if (!lock.acquire()) return signal_existing_instance(port) ? 20 : 21;
  ShowCounter shows;
  lock.listen(shows.callback());
  const bool all_heard = shows.wait_for(launches - 1);
  lock.release();
  return all_heard ? 10 : 11;
}

// With this variable set to "<port>:<file>" the test executable is the running instance: it
// takes the lock, writes its process id to the file and waits for one request (exit 10).
constexpr const char* kHolderVariable = "SKYLOOM_TEST_LOCK_HOLDER";

int run_holder(const std::string& plan) {
  const auto colon = plan.find(':');
  const auto port = static_cast<std::uint16_t>(std::stoi(plan.substr(0, colon)));
  InstanceLock lock(port, platform_lock_parts(port));
  if (!lock.acquire()) return 11;
  ShowCounter shows;
  lock.listen(shows.callback());
  const std::filesystem::path file = corvane_skyloom::text::path_from_utf8(plan.substr(colon + 1));
  std::filesystem::path part = file;
  part += ".part";
  skyloom_test::write_file(part, std::to_string(corvane_skyloom::platform::own_process_id()));
  std::filesystem::rename(part, file);
  const bool heard = shows.wait_for(1);
  lock.release();
  return heard ? 10 : 12;
}

[[maybe_unused]] const bool kIsChild = [] {
  using corvane_skyloom::platform::env_var;
  const auto race = env_var(kChildVariable);
  const auto holder = env_var(kHolderVariable);
  if (!race && !holder) return false;
  int status = 3;
  try {
    status = race ? run_child(*race) : run_holder(*holder);
  } catch (...) {
  }
  std::_Exit(status);
}();

// A later launch learns the running instance's process from the session's guard, the only
// process it then lets take the foreground.
TEST(InstanceLockProcesses, ASecondLaunchIsToldTheHoldersProcess) {
  const std::uint16_t port = free_port();
  skyloom_test::TempDir folder;
  const auto pid_file = folder.path() / "holder.pid";
  skyloom_test::ScopedEnv appdata("APPDATA", corvane_skyloom::text::path_to_utf8(folder.path()));
  std::optional<skyloom_test::ChildProcess> holder;
  {
    skyloom_test::ScopedEnv plan(
        kHolderVariable,
        std::to_string(port) + ":" + corvane_skyloom::text::path_to_utf8(pid_file));
    holder.emplace(corvane_skyloom::platform::executable_path(), std::vector<std::string>{});
  }
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(pid_file));

  skyloom_test::LogCapture log;
  InstanceLock second(port, platform_lock_parts(port));
  EXPECT_FALSE(second.acquire());
  ASSERT_TRUE(second.holder().has_value());
  EXPECT_EQ(std::to_string(second.holder()->process_id), skyloom_test::read_file(pid_file));
  EXPECT_NE(second.holder()->process_id, corvane_skyloom::platform::own_process_id());
  EXPECT_TRUE(second.holder()->receives_hand_overs);
  EXPECT_TRUE(signal_existing_instance(port));
  EXPECT_EQ(holder->wait(), 10);
}

TEST(InstanceLockProcesses, RacingLaunchesLeaveOneInstanceThatHearsTheOthers) {
  constexpr int kLaunches = 3;
  const std::uint16_t port = free_port();
  skyloom_test::TempDir logs;
  skyloom_test::ScopedEnv child(kChildVariable,
                                std::to_string(port) + ":" + std::to_string(kLaunches));
  std::vector<skyloom_test::ChildProcess> launches;
  for (int i = 0; i < kLaunches; ++i) {
    // Each launch logs into its own folder.
    skyloom_test::ScopedEnv appdata(
        "APPDATA", corvane_skyloom::text::path_to_utf8(logs.path() / std::to_string(i)));
    launches.emplace_back(corvane_skyloom::platform::executable_path(), std::vector<std::string>{});
  }
  std::vector<int> statuses;
  for (auto& launch : launches)
    statuses.push_back(launch.wait());
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 10), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 20), kLaunches - 1);

  const auto winner = std::find(statuses.begin(), statuses.end(), 10) - statuses.begin();
  ASSERT_LT(winner, kLaunches);
  const std::string log_text = skyloom_test::read_file(
      logs.path() / std::to_string(winner) / "Corvane" / "Skyloom" / "logs" / "skyloom.log");
  std::size_t heard = 0;
  for (auto at = log_text.find("Second launch detected"); at != std::string::npos;
       at = log_text.find("Second launch detected", at + 1)) {
    ++heard;
  }
  EXPECT_EQ(heard, static_cast<std::size_t>(kLaunches - 1));
  EXPECT_THAT(log_text,
              HasSubstr("Single-instance lock acquired on 127.0.0.1:" + std::to_string(port)));
}

}  // namespace
