#include "corvane_skyloom/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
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

// Connections are served one after another, so once a trailing "SHOW" has been acted on, the
// connection before it has been read and judged.
TEST_P(ShowRequest, ActsOnlyOnShowWithinTheFirstSixteenBytes) {
  skyloom_test::LogCapture log;
  const std::uint16_t port = free_port();
  InstanceLock lock(port);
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

TEST(InstanceLock, SilentClientHoldsTheListenerOnlyForAWhile) {
  skyloom_test::LogCapture log;
  const std::uint16_t port = free_port();
  InstanceLock lock(port);
  ASSERT_TRUE(lock.acquire());
  ShowCounter shows;
  lock.listen(shows.callback());

  // Connects and sends nothing, without closing.
  LoopbackStream silent = LoopbackStream::connect(port, 5s);
  send_raw(port, "SHOW");
  ASSERT_TRUE(shows.wait_for(1));
  // The listener gave up on the silent connection and closed it.
  EXPECT_EQ(silent.read_some(16, 30s), "");
  lock.release();
  EXPECT_EQ(shows.count(), 1);
}

TEST(InstanceLock, ShowSentBeforeListenIsServedOnceTheListenerStarts) {
  skyloom_test::LogCapture log;
  const std::uint16_t port = free_port();
  InstanceLock lock(port);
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

TEST(InstanceLock, AnotherProgramOnThePortCountsAsTheRunningInstance) {
  skyloom_test::LogCapture log;
  auto other = LoopbackListener::open(0, 4);
  InstanceLock lock(other->port());

  EXPECT_FALSE(lock.acquire());
  ShowCounter shows;
  lock.listen(shows.callback());  // not held: starts nothing
  EXPECT_FALSE(lock.held());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("INFO Another Skyloom instance already holds the lock ("));
  EXPECT_EQ(lines[0].back(), ')');

  EXPECT_TRUE(lock.taken_by_another());

  // The hand-over reaches a program that takes it: exactly the four bytes, then the end of the
  // stream, and it counts as delivered once that program closes.
  std::string received;
  std::thread holder([&] {
    auto connection = other->accept();
    if (!connection) return;
    for (std::string part; !(part = connection->read_some(64, 10s)).empty();)
      received += part;
  });
  EXPECT_TRUE(signal_existing_instance(other->port()));
  holder.join();
  EXPECT_EQ(received, "SHOW");
  EXPECT_EQ(shows.count(), 0);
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
  InstanceLock lock(free_port());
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
    InstanceLock lock(port);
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
  InstanceLock later(port);
  EXPECT_TRUE(later.acquire());
  later.release();
  InstanceLock again(port);
  EXPECT_TRUE(again.acquire());
}

// release() may come at any point of the listener's loop: before it first waits, while it waits,
// right after a connection. Every time it must return, leave no log line and free the port.
TEST(InstanceLock, ReleaseInterleavedWithTheListenerAlwaysEndsIt) {
  skyloom_test::LogCapture log;
  const std::uint16_t port = free_port();
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    InstanceLock lock(port);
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
  InstanceLock lock(port);
  if (!lock.acquire()) return signal_existing_instance(port) ? 20 : 21;
  ShowCounter shows;
  lock.listen(shows.callback());
  const bool all_heard = shows.wait_for(launches - 1);
  lock.release();
  return all_heard ? 10 : 11;
}

[[maybe_unused]] const bool kIsChild = [] {
  if (auto plan = corvane_skyloom::platform::env_var(kChildVariable)) {
    int status = 3;
    try {
      status = run_child(*plan);
    } catch (...) {
    }
    std::_Exit(status);
  }
  return false;
}();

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
