// Pairing: every outcome of one attempt against a canned service, and the once-only delivery
// when the exchange and the watchdog race.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/pairing.h"
#include "support/canned_server.h"
#include "support/log_capture.h"

namespace {

using corvane_skyloom::PairingOutcome;
using corvane_skyloom::SkyloomApi;
using skyloom_test::json_response;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The value carries the crvn_dev_ prefix and characters the token check accepts, so a reply
// holding it reaches the store. The same text is then searched for in the log and the message.
const std::string kToken = "crvn_dev_PairTok3nSecret9z";
// These are the three UTF-8 bytes of an em dash (U+2014), written as escapes so that the
// comparison does not depend on how the compiler reads the source file.
const std::string kDash = "\xE2\x80\x94";

// A store that records what it was given, and can refuse.
struct FakeStore {
  std::vector<std::string> saved;
  std::string tier = "dpapi";
  bool refuse = false;
  // The returned function keeps a pointer to this object, so the FakeStore must outlive every call
  // and stay where it is. It reads refuse and tier at the time of the call, so a test may set them
  // before or after fn().
  corvane_skyloom::pairing::SaveToken fn() {
    return [this](const std::string& token) {
      // Throwing before the push keeps saved empty on a refusal, which the tests rely on to tell a
      // refused token from a stored one.
      if (refuse) throw std::runtime_error("disk full");
      saved.push_back(token);
      return tier;
    };
  }
};

// Each row gets its own server, store and log capture, so the request count, the saved tokens and
// the log lines belong to one attempt.
TEST(AttemptPairing, EveryOutcome) {
  struct Row {
    const char* name;
    std::string typed;
    std::optional<std::string> reply;  // nothing: no request expected
    bool refuse_store;
    bool ok;
    std::string message;
    std::vector<std::string> log;
  };
  // Hyphens do not count towards the length: "  ab-c12  " trims to six characters but holds only
  // five besides the hyphen and is refused, while " abc-123 " holds six and goes out as ABC-123. A
  // refusal for length happens before the first log line, so those rows expect an empty log.
  const Row rows[] = {
      {"code too short",
       "  ab-c12  ",
       std::nullopt,
       false,
       false,
       "Enter the code shown in Corvane.",
       {}},
      {"absent-like empty code",
       "",
       std::nullopt,
       false,
       false,
       "Enter the code shown in Corvane.",
       {}},
      {"success",
       " abc-123 ",
       json_response(200, R"({"device_token":")" + kToken + R"("})"),
       false,
       true,
       "Device paired successfully",
       {"INFO Pairing attempt started", "INFO Pairing succeeded for device 'TEST-PC'",
        "INFO Pairing succeeded; token secured via dpapi"}},
      {"rejected with a reason",
       "ABC-123",
       json_response(401, R"({"error":"Pairing code expired"})"),
       false,
       false,
       "Pairing code expired. Generate a new pairing code and try again.",
       {"INFO Pairing attempt started", "ERROR API POST /api/public/skyloom/pair returned 401",
        "WARNING Pairing rejected: Pairing code expired"}},
      {"rejected without a reason",
       "ABC-123",
       json_response(401, "{}"),
       false,
       false,
       "Device token is invalid or revoked. Generate a new pairing code and try again.",
       {"INFO Pairing attempt started", "ERROR API POST /api/public/skyloom/pair returned 401",
        "WARNING Pairing rejected: Device token is invalid or revoked"}},
      {"rate limited",
       "ABC-123",
       json_response(429, R"({"retry_after_ms":2000})"),
       false,
       false,
       "rate_limited",
       {"INFO Pairing attempt started", "WARNING Pairing failed: rate_limited"}},
      {"server error",
       "ABC-123",
       json_response(503, "{}"),
       false,
       false,
       "Corvane could not be reached " + kDash + " server error 503",
       {"INFO Pairing attempt started", "WARNING API POST /api/public/skyloom/pair returned 503",
        "WARNING Pairing network failure: server error 503"}},
      {"no token, with error",
       "ABC-123",
       json_response(200, R"({"error":"Unknown pairing code"})"),
       false,
       false,
       "Unknown pairing code",
       {"INFO Pairing attempt started", "WARNING Pairing failed: Unknown pairing code"}},
      {"no token at all",
       "ABC-123",
       json_response(200, R"({"device_token":""})"),
       false,
       false,
       "Pairing failed",
       {"INFO Pairing attempt started", "WARNING Pairing failed: Pairing failed"}},
      {"token without the prefix",
       "ABC-123",
       json_response(200, R"({"device_token":"tok_123456"})"),
       false,
       false,
       "Corvane returned an unexpected response.",
       {"INFO Pairing attempt started", "INFO Pairing succeeded for device 'TEST-PC'",
        "ERROR Pairing response did not contain a valid device token"}},
      {"token that is a number",
       "ABC-123",
       json_response(200, R"({"device_token":123456789})"),
       false,
       false,
       "Corvane returned an unexpected response.",
       {"INFO Pairing attempt started", "INFO Pairing succeeded for device 'TEST-PC'",
        "ERROR Pairing response did not contain a valid device token"}},
      {"store fails",
       "ABC-123",
       json_response(200, R"({"device_token":")" + kToken + R"("})"),
       true,
       false,
       "Paired, but the token could not be saved " + kDash + " disk full",
       {"INFO Pairing attempt started", "INFO Pairing succeeded for device 'TEST-PC'",
        "ERROR Device token could not be stored: disk full"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    skyloom_test::CannedServer server;
    // Rows without a reply queue nothing; the request count further down proves that a code that
    // is too short never leaves the program.
    if (row.reply) server.reply(*row.reply);
    SkyloomApi api(
        "TEST-PC", server.base_url(),
        corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
    FakeStore store;
    store.refuse = row.refuse_store;
    skyloom_test::LogCapture log;

    const PairingOutcome outcome = corvane_skyloom::attempt_pairing(api, row.typed, store.fn());

    EXPECT_EQ(outcome.ok, row.ok);
    EXPECT_EQ(outcome.message, row.message);
    // Expected in every row, success included, so no outcome here takes the chance of another
    // attempt away.
    EXPECT_TRUE(outcome.retryable);
    // Token and storage are filled together and only on full success. In the "store fails" row the
    // service did hand out a token, yet the outcome must not carry it.
    EXPECT_EQ(outcome.token.has_value(), row.ok);
    EXPECT_EQ(outcome.storage.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(outcome.token, kToken);
      EXPECT_EQ(outcome.storage, "dpapi");
      EXPECT_THAT(store.saved, ElementsAre(kToken));
    } else {
      EXPECT_TRUE(store.saved.empty());
    }
    // The whole list is compared, so an extra line, a missing line or a different order fails the
    // row.
    EXPECT_EQ(log.lines(), row.log);
    EXPECT_EQ(server.requests().size(), row.reply ? 1u : 0u);
    if (row.reply) {
      // The success row types " abc-123 ", so this also shows that the code is trimmed and
      // upper-cased before it is sent.
      EXPECT_THAT(server.requests()[0].body, HasSubstr(R"("pairing_code":"ABC-123")"));
    }
    // Neither the code nor the token reaches the log or the message.
    for (const auto& text : {log.text(), outcome.message}) {
      EXPECT_THAT(text, Not(HasSubstr(kToken)));
      // Both spellings are searched for, because the code exists as typed and in its normalized
      // form, and either could leak.
      EXPECT_THAT(text, Not(HasSubstr("ABC-123")));
      EXPECT_THAT(text, Not(HasSubstr("abc-123")));
    }
    if (row.refuse_store) {
      // Stops the test here when no trace was captured, since back() on an empty container is
      // undefined.
      ASSERT_FALSE(log.traces().empty());
      // Only the end is matched, which leaves the text in front of the exception's type name free
      // to differ.
      EXPECT_THAT(log.traces().back(), ::testing::EndsWith("runtime_error: disk full"));
    }
  }
}

// Codes copied from a web page or a chat carry Unicode spaces around them; lengths are counted in
// characters, not bytes.
TEST(AttemptPairing, CodesAsPeoplePasteThem) {
  // U+00A0 takes two bytes in UTF-8, so trimming has to remove whole characters; cutting single
  // bytes could leave half of one behind.
  const std::string nbsp = "\xC2\xA0";
  // Some literals are split in two because a hex escape swallows every hex digit that follows:
  // "\x80abc123" would be read as one oversized escape instead of a byte followed by the code.
  const struct {
    const char* name;
    std::string typed;
    std::optional<std::string> sent;  // nothing: refused without a request
  } rows[] = {
      {"trailing no-break space", "abc-123" + nbsp, "ABC-123"},
      {"en quad and hair space",
       "\xE2\x80\x80"
       "abc123\xE2\x80\x8A",
       "ABC123"},
      {"ideographic space",
       "\xE3\x80\x80"
       "ABC123\xE3\x80\x80",
       "ABC123"},
      {"byte-order mark in front",
       "\xEF\xBB\xBF"
       "abc-123",
       "ABC-123"},
      {"tabs, line breaks and narrow no-break space", "\t\r\nabc-123\xE2\x80\xAF\n", "ABC-123"},
      {"inner no-break space stays", "abc" + nbsp + "123", "ABC" + nbsp + "123"},
      {"five characters and spaces", nbsp + "ab-c12" + nbsp, std::nullopt},
      // Five letters of two bytes each are ten bytes, yet only five characters.
      {"five two-byte letters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", std::nullopt},
      {"six two-byte letters", "\xC3\xA9\xC3\xA9\xC3\xA9-\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9-\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"only spaces", nbsp + "\xE3\x80\x80 ", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    skyloom_test::CannedServer server;
    // A good reply is queued for the refused rows too. If such a code were sent after all, the
    // attempt would succeed and the checks for the message and for no requests would fail.
    server.reply(json_response(200, R"({"device_token":")" + kToken + R"("})"));
    SkyloomApi api(
        "TEST-PC", server.base_url(),
        corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
    FakeStore store;
    const PairingOutcome outcome = corvane_skyloom::attempt_pairing(api, row.typed, store.fn());
    // A refused code has no request body to look at, so the row ends here and the code below may
    // dereference row.sent.
    if (!row.sent) {
      EXPECT_EQ(outcome.message, "Enter the code shown in Corvane.");
      EXPECT_TRUE(server.requests().empty());
      continue;
    }
    EXPECT_TRUE(outcome.ok);
    ASSERT_EQ(server.requests().size(), 1u);
    // The body is parsed rather than searched, so it does not matter whether non-ASCII characters
    // travel as bytes or as JSON escapes. The two-byte letters are expected back exactly as typed,
    // while abc becomes ABC.
    EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body).at("pairing_code"), *row.sent);
  }
}

// Only a token of the shape the masking knows is stored: anything else could add a header line
// to every request or keep a tail the log would show.
TEST(AttemptPairing, OnlyTokensOfTheMaskedShapeAreStored) {
  // The rows mark the limits: 1 to 512 characters after the nine of the prefix, so 521 in total
  // pass and 522 do not. Letters, digits, underscore and hyphen are accepted, and the prefix must
  // match in lower case.
  const struct {
    const char* name;
    std::string token;
    bool stored;
  } rows[] = {
      {"one character after the prefix", "crvn_dev_x", true},
      {"every character of the alphabet", "crvn_dev_ABCXYZabcxyz0189_-", true},
      {"512 characters after the prefix", "crvn_dev_" + std::string(512, 'a'), true},
      {"513 characters after the prefix", "crvn_dev_" + std::string(513, 'a'), false},
      {"the prefix alone", "crvn_dev_", false},
      {"CR LF and another header", "crvn_dev_abc\r\nX-Evil: 1", false},
      {"a dot", "crvn_dev_abc.def", false},
      {"a space", "crvn_dev_abc def", false},
      {"a non-ASCII letter", "crvn_dev_abc\xC3\xA9", false},
      {"a prefix in capitals", "CRVN_DEV_abc", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    skyloom_test::CannedServer server;
    // Building the body with dump() escapes the CR LF inside the token. The reply stays valid
    // JSON, and the token check, not the JSON parser, has to refuse the value.
    server.reply(json_response(200, nlohmann::json{{"device_token", row.token}}.dump()));
    SkyloomApi api(
        "TEST-PC", server.base_url(),
        corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
    FakeStore store;
    skyloom_test::LogCapture log;
    const PairingOutcome outcome = corvane_skyloom::attempt_pairing(api, "ABC-123", store.fn());
    EXPECT_EQ(outcome.ok, row.stored);
    // Counting the saved tokens shows that the shape is checked before the store is called, not
    // after.
    EXPECT_EQ(store.saved.size(), row.stored ? 1u : 0u);
    if (!row.stored) {
      EXPECT_EQ(outcome.message, "Corvane returned an unexpected response.");
      // Contains is enough here, because the ordinary lines about the attempt are logged around
      // this one.
      EXPECT_THAT(log.lines(),
                  Contains("ERROR Pairing response did not contain a valid device token"));
    }
  }
}

// The interface loop as a test controls it: scheduled functions and spawned work run when told.
struct ManualLoop {
  struct Timer {
    // No clock is involved: the delay is only the label by which fire() finds the timer.
    int delay_ms;
    std::function<void()> fn;
  };
  std::vector<Timer> timers;
  // Work stays in this list until a test calls it, so the test decides whether the exchange or the
  // watchdog comes first, and on which thread the work runs.
  std::vector<std::function<void()>> spawned;

  corvane_skyloom::pairing::Spawn spawn() {
    return [this](std::function<void()> work) { spawned.push_back(std::move(work)); };
  }
  // Nothing locks timers. A test that runs the work on a real thread must keep the worker's post
  // and its own use of the list apart in time, or bring its own queue.
  corvane_skyloom::pairing::Schedule schedule() {
    return [this](int delay_ms, std::function<void()> fn) {
      timers.push_back({delay_ms, std::move(fn)});
    };
  }
  // Runs the first queued timer with this delay.
  void fire(int delay_ms) {
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->delay_ms == delay_ms) {
        // The function is moved out and its entry erased before the call, because it may schedule
        // another timer, and that push could invalidate the iterator.
        auto fn = std::move(it->fn);
        timers.erase(it);
        fn();
        return;
      }
    }
    // FAIL records the failure and leaves only this function; the calling test carries on. A call
    // to fire() is therefore also a check that such a timer was queued.
    FAIL() << "no timer with delay " << delay_ms;
  }
};

class RunPairing : public ::testing::Test {
 protected:
  // The success reply is queued up front, so a test that ends without a stored token owes that to
  // the order of events and not to the service.
  RunPairing()
      : api_("TEST-PC", server_.base_url(),
             corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS)) {
    server_.reply(json_response(200, R"({"device_token":")" + kToken + R"("})"));
  }
  // After start() the loop holds one timer of 1500 ms, the watchdog, and one piece of spawned
  // work. Neither has run; the test triggers each through loop_.
  void start() {
    corvane_skyloom::run_pairing(
        api_, std::string("abc-123"), [this](const PairingOutcome& o) { delivered_.push_back(o); },
        loop_.spawn(), loop_.schedule(), store_.fn(), 1500);
  }
  // Declared before api_ because members are built in declaration order and the constructor passes
  // server_.base_url() to api_.
  skyloom_test::CannedServer server_;
  SkyloomApi api_;
  FakeStore store_;
  ManualLoop loop_;
  std::vector<PairingOutcome> delivered_;
  skyloom_test::LogCapture log_;
};

TEST_F(RunPairing, WatchdogIsScheduledBeforeTheWorkIsSpawned) {
  start();
  // ASSERT rather than EXPECT, since the next line indexes the list.
  ASSERT_EQ(loop_.timers.size(), 1u);
  EXPECT_EQ(loop_.timers[0].delay_ms, 1500);
  ASSERT_EQ(loop_.spawned.size(), 1u);
  EXPECT_TRUE(delivered_.empty()) << "nothing is delivered off the interface loop";
}

TEST_F(RunPairing, WorkFirstThenASilentWatchdog) {
  start();
  loop_.spawned[0]();  // the exchange finishes and posts its outcome
  EXPECT_TRUE(delivered_.empty()) << "delivered only when the loop runs the posted function";
  // The outcome was posted with delay 0, so this picks it and leaves the watchdog of 1500 ms in
  // the list.
  loop_.fire(0);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_TRUE(delivered_[0].ok);
  // Clears the lines of the successful pairing, so that the check for an empty log speaks of the
  // watchdog alone.
  log_.clear();
  loop_.fire(1500);
  EXPECT_EQ(delivered_.size(), 1u);
  EXPECT_TRUE(log_.lines().empty()) << "a watchdog that comes too late writes nothing";
}

TEST_F(RunPairing, WatchdogFirstThenTheLateAnswerIsDroppedAndNothingIsStored) {
  start();
  // The watchdog runs while the work is still waiting in spawned, so the time-out is delivered
  // before any request has been made.
  loop_.fire(1500);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_FALSE(delivered_[0].ok);
  EXPECT_EQ(delivered_[0].message,
            "Pairing timed out. Check your internet connection and press Retry.");
  EXPECT_THAT(log_.lines(),
              Contains("WARNING Pairing attempt exceeded 1500 ms " + kDash + " surfacing timeout"));

  // Only now does the exchange take place. It receives a valid token, but the attempt has already
  // been given up, so the token must be discarded before the store is called.
  loop_.spawned[0]();
  // The worker still posts its outcome after the time-out; fire() would fail the test if nothing
  // with delay 0 were queued.
  loop_.fire(0);
  EXPECT_EQ(delivered_.size(), 1u) << "the late outcome is dropped";
  EXPECT_TRUE(store_.saved.empty()) << "the window said it timed out: this PC stays unpaired";
  EXPECT_THAT(log_.lines(),
              Contains("WARNING Pairing answer came after the time-out; the device token was not "
                       "stored"));
}

// The store function blocks on a condition variable until the test releases it, which holds the
// worker in the middle of saving while the watchdog fires.
TEST_F(RunPairing, ATokenBeingStoredWhenTheWatchdogFiresIsWaitedFor) {
  std::mutex lock;
  std::condition_variable changed;
  bool storing = false;
  bool release = false;
  corvane_skyloom::run_pairing(
      api_, std::string("abc-123"), [this](const PairingOutcome& o) { delivered_.push_back(o); },
      loop_.spawn(), loop_.schedule(),
      [&](const std::string& token) {
        std::unique_lock guard(lock);
        storing = true;
        changed.notify_all();
        // Waiting gives the mutex back, so the test thread can see storing and later set release.
        changed.wait(guard, [&] { return release; });
        store_.saved.push_back(token);
        return std::string("dpapi");
      },
      1500);
  std::thread worker(std::move(loop_.spawned.at(0)));
  {
    std::unique_lock guard(lock);
    // Once this returns, the worker is inside the store function, so the watchdog fired below
    // surely meets a save in progress.
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return storing; }));
  }
  // The watchdog must return without blocking. This same thread sets release further down, so a
  // watchdog that waited here for the save would never come back.
  loop_.fire(1500);
  EXPECT_TRUE(delivered_.empty()) << "no time-out while the token is being stored";
  {
    std::lock_guard guard(lock);
    release = true;
    changed.notify_all();
  }
  // The worker posts its outcome to the unlocked timer list and writes to store_. Joining first
  // makes both visible to this thread and ends the worker's use of them.
  worker.join();
  loop_.fire(0);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_TRUE(delivered_[0].ok);
  EXPECT_THAT(store_.saved, ElementsAre(kToken));
}

// The real race: the service answers after the watchdog has fired.
TEST(RunPairingAgainstTheClock, AnAnswerDelayedPastTheWatchdogStoresNothing) {
  skyloom_test::CannedServer server;
  // The answer is held back for 1500 ms while run_pairing gets a watchdog of 300 ms as its last
  // argument, so the time-out comes about 1200 ms ahead of the answer.
  server.reply({json_response(200, R"({"device_token":")" + kToken + R"("})"),
                skyloom_test::CannedReply::Then::keep_open, std::chrono::milliseconds(1500)});
  SkyloomApi api("TEST-PC", server.base_url(),
                 corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  FakeStore store;
  skyloom_test::LogCapture log;
  // An interface loop that runs each posted function at its due time.
  using Clock = std::chrono::steady_clock;
  // Guards due, which this thread fills with the watchdog and the detached worker fills with its
  // outcome.
  std::mutex lock;
  std::condition_variable posted;
  std::vector<std::pair<Clock::time_point, std::function<void()>>> due;
  std::vector<PairingOutcome> delivered;
  // Counts a second function that delivers nothing. Without it, a worker that never posted and one
  // whose outcome was dropped would look alike.
  int late_outcomes = 0;
  corvane_skyloom::run_pairing(
      api, std::string("abc-123"), [&](const PairingOutcome& o) { delivered.push_back(o); },
      [](std::function<void()> work) { std::thread(std::move(work)).detach(); },
      [&](int delay_ms, std::function<void()> fn) {
        std::lock_guard guard(lock);
        // The delay becomes a point in time at once, so entries posted at different moments can be
        // compared by when they are due.
        due.emplace_back(Clock::now() + std::chrono::milliseconds(delay_ms), std::move(fn));
        posted.notify_all();
      },
      store.fn(), 300);
  // Two functions come due: the watchdog, then the worker's late outcome.
  for (int ran = 0; ran < 2; ++ran) {
    std::function<void()> next;
    {
      std::unique_lock guard(lock);
      ASSERT_TRUE(posted.wait_for(guard, std::chrono::seconds(20), [&] { return !due.empty(); }));
      // Takes the entry that is due first, because the order of posting need not be the order in
      // which the functions should run.
      auto first = std::min_element(due.begin(), due.end(),
                                    [](const auto& a, const auto& b) { return a.first < b.first; });
      const auto at = first->first;
      next = std::move(first->second);
      due.erase(first);
      // The mutex is released before sleeping; otherwise the worker could not post its outcome in
      // the meantime.
      guard.unlock();
      std::this_thread::sleep_until(at);
    }
    const std::size_t before = delivered.size();
    next();
    // Round 0 is the watchdog, which delivers the time-out. In round 1 an unchanged list means
    // that the worker's function ran and its outcome was ignored.
    if (ran == 1 && delivered.size() == before) ++late_outcomes;
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].message,
            "Pairing timed out. Check your internet connection and press Retry.");
  EXPECT_EQ(late_outcomes, 1) << "the worker's outcome came and was dropped";
  EXPECT_TRUE(store.saved.empty());
  // One request in all: neither the time-out nor the late answer led to a second try.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RunPairing, WorkerRunningOnARealThreadDeliversOnce) {
  corvane_skyloom::pairing::Spawn thread_spawn = [](std::function<void()> work) {
    std::thread(std::move(work)).detach();
  };
  std::mutex lock;
  std::condition_variable posted;
  std::vector<ManualLoop::Timer> queue;
  // This test needs its own queue under a lock, because the worker posts from another thread while
  // ManualLoop's list has no protection.
  corvane_skyloom::pairing::Schedule thread_safe_schedule = [&](int delay,
                                                                std::function<void()> fn) {
    std::lock_guard guard(lock);
    queue.push_back({delay, std::move(fn)});
    posted.notify_all();
  };
  // The deadline argument is left out here, so the default applies; the check of queue[0] below
  // pins it to PAIRING_DEADLINE_MS.
  corvane_skyloom::run_pairing(
      api_, std::string("abc-123"), [this](const PairingOutcome& o) { delivered_.push_back(o); },
      thread_spawn, thread_safe_schedule, store_.fn());
  std::unique_lock guard(lock);
  // The lock stays held until the test ends, so the queued functions are called under it. They
  // must not schedule anything themselves, since locking this mutex again on the same thread is
  // undefined.
  ASSERT_TRUE(posted.wait_for(guard, std::chrono::seconds(10), [&] { return queue.size() == 2; }));
  EXPECT_EQ(queue[0].delay_ms, corvane_skyloom::PAIRING_DEADLINE_MS);
  EXPECT_EQ(queue[1].delay_ms, 0);
  // The loop runs them by due time: the posted result now, the watchdog 25 s later.
  queue[1].fn();
  // Called by hand instead of after the full delay. The outcome has been delivered by then, so
  // this call must add nothing.
  queue[0].fn();
  EXPECT_EQ(delivered_.size(), 1u);
  EXPECT_TRUE(delivered_.at(0).ok);
}

}  // namespace
