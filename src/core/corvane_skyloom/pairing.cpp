#include "corvane_skyloom/pairing.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/storage.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom::pairing {

// The exchange ends before the watchdog, with time left to store the token.
static_assert(config::PAIR_EXCHANGE_DEADLINE_S * 1000 < PAIRING_DEADLINE_MS);

namespace {

constexpr const char* TIMED_OUT =
    "Pairing timed out. Check your internet connection and press Retry.";

PairingOutcome failed(std::string message) {
  PairingOutcome outcome;
  outcome.message = std::move(message);
  return outcome;
}

}  // namespace

// The code as people paste it: a web page's no-break space or a word processor's byte-order mark
// around it is white space like any other.
std::string normalise_code(std::string_view typed) {
  std::string text = text::trim_unicode_space(typed);
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Characters, not bytes: "ÄÖ-ÜÉ" is four characters long, not eight.
bool code_long_enough(std::string_view code) {
  return text::utf8_length(code) -
             static_cast<std::size_t>(std::count(code.begin(), code.end(), '-')) >=
         6;
}

SaveToken save_token_to(const storage::Stores& stores) {
  return [stores](const std::string& token) { return storage::save_token(token, stores); };
}

PairingOutcome attempt_pairing(SkyloomApi& api, const std::optional<std::string>& code,
                               const SaveToken& save_token, const MayStore& may_store) {
  auto& log = get_logger();
  const std::string normalised = normalise_code(code.value_or(""));
  if (!code_long_enough(normalised)) return failed("Enter the code shown in Corvane.");
  log.info("Pairing attempt started");

  std::string token;
  try {
    token = api.pair(normalised);
  } catch (const ApiUnavailable& error) {
    log.warning("Pairing network failure: %s", error.what());
    return failed(std::string("Corvane could not be reached \xE2\x80\x94 ") + error.what());
  } catch (const AuthError& error) {
    log.warning("Pairing rejected: %s", error.what());
    return failed(std::string(error.what()) + ". Generate a new pairing code and try again.");
  } catch (const std::exception& error) {
    log.warning("Pairing failed: %s", error.what());
    const std::string text = error.what();
    return failed(text.empty() ? "Pairing failed" : text);
  } catch (...) {
    log.warning("Pairing failed: %s", platform::describe_current_exception());
    return failed("Pairing failed");
  }

  if (!logging_setup::is_device_token(token)) {
    log.error("Pairing response did not contain a valid device token");
    return failed("Corvane returned an unexpected response.");
  }
  // The window already said the attempt timed out: a token stored now would pair this PC behind
  // the user's back.
  if (may_store && !may_store()) {
    log.warning("Pairing answer came after the time-out; the device token was not stored");
    return failed(TIMED_OUT);
  }

  std::string tier;
  try {
    tier = save_token(token);
  } catch (...) {
    const std::string text = platform::describe_current_exception();
    log.exception("Device token could not be stored: %s", text);
    return failed("Paired, but the token could not be saved \xE2\x80\x94 " + text);
  }
  log.info("Pairing succeeded; token secured via %s", tier);
  PairingOutcome outcome;
  outcome.ok = true;
  outcome.message = "Device paired successfully";
  outcome.token = token;
  outcome.storage = tier;
  return outcome;
}

void run_pairing(SkyloomApi& api, const std::optional<std::string>& code, OnDone on_done,
                 const Spawn& spawn, const Schedule& schedule, SaveToken save_token,
                 int deadline_ms) {
  struct Attempt {
    // Touched only on the interface loop: by the watchdog and by the posted result.
    bool done = false;
    OnDone on_done;
    void finish(const PairingOutcome& outcome) {
      if (done) return;
      done = true;
      on_done(outcome);
    }
    // Settled between the worker and the watchdog, whichever comes first: the watchdog gives the
    // attempt up, or the worker begins to store the token.
    enum class Storing { undecided, given_up, under_way };
    std::mutex storing_lock;
    Storing storing = Storing::undecided;
  };
  auto attempt = std::make_shared<Attempt>();
  attempt->on_done = std::move(on_done);

  schedule(deadline_ms, [attempt, deadline_ms] {
    if (attempt->done) return;
    {
      std::lock_guard guard(attempt->storing_lock);
      // The token is being stored: its outcome is on its way.
      if (attempt->storing == Attempt::Storing::under_way) return;
      attempt->storing = Attempt::Storing::given_up;
    }
    get_logger().warning("Pairing attempt exceeded %s ms \xE2\x80\x94 surfacing timeout",
                         deadline_ms);
    attempt->finish(failed(TIMED_OUT));
  });

  spawn([attempt, &api, code, save_token = std::move(save_token), schedule] {
    const MayStore may_store = [&attempt] {
      std::lock_guard guard(attempt->storing_lock);
      if (attempt->storing == Attempt::Storing::given_up) return false;
      attempt->storing = Attempt::Storing::under_way;
      return true;
    };
    PairingOutcome outcome;
    try {
      outcome = attempt_pairing(api, code, save_token, may_store);
    } catch (const std::exception& error) {
      outcome = failed(std::string("Unexpected error \xE2\x80\x94 ") + error.what());
    } catch (...) {
      outcome = failed("Unexpected error \xE2\x80\x94 unknown error");
    }
    schedule(0, [attempt, outcome] { attempt->finish(outcome); });
  });
}

}  // namespace corvane_skyloom::pairing
