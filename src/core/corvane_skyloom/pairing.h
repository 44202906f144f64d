// Turning the one-time pairing code into a stored device token. Every attempt ends in exactly one
// `PairingOutcome`, delivered once on the interface loop, or in a time-out after 25 s that leaves
// nothing stored.
//
//   run_pairing(api, code, [&](const PairingOutcome& o) { view.show(o); },
//               spawn_background_thread, schedule, save_token);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/storage.h"

namespace corvane_skyloom {

inline constexpr int PAIRING_DEADLINE_MS = 25000;

struct PairingOutcome {
  bool ok = false;
  std::string message;
  std::optional<std::string> token;
  // The store that took the token: "credential-manager", "dpapi" or "restricted-file".
  std::optional<std::string> storage;
  bool retryable = true;

  bool operator==(const PairingOutcome&) const = default;
};

namespace pairing {

// Stores the token and answers the store's tier word; throws when it cannot.
using SaveToken = std::function<std::string(const std::string& token)>;
using Spawn = std::function<void(std::function<void()> work)>;
using Schedule = std::function<void(int delay_ms, std::function<void()> fn)>;
using OnDone = std::function<void(const PairingOutcome&)>;
// Asked right before a received token is stored: false once the attempt has been given up, and
// then nothing is stored.
using MayStore = std::function<bool()>;

// Stores the token in the program's token storage through `stores`, which must outlive the
// function.
SaveToken save_token_to(const storage::Stores& stores);

// The code as it is sent: without the white space around it (Unicode's, so a web page's no-break
// space or a byte-order mark goes too), ASCII letters in upper case. The pairing view checks the
// same text before it starts an attempt.
std::string normalise_code(std::string_view typed);
// Whether `code` holds at least six characters other than hyphens.
bool code_long_enough(std::string_view code);

// One bounded attempt on the calling thread. Never throws.
PairingOutcome attempt_pairing(SkyloomApi& api, const std::optional<std::string>& code,
                               const SaveToken& save_token, const MayStore& may_store = {});

// Starts one guarded attempt and returns at once: the watchdog is scheduled on the interface loop,
// the exchange runs on a spawned thread whose outcome is posted back with delay 0. `on_done` runs
// exactly once, on the interface loop. An answer that comes after the watchdog has reported the
// time-out stores nothing; a token already being stored when the watchdog fires is waited for.
// `api` must outlive the spawned work.
void run_pairing(SkyloomApi& api, const std::optional<std::string>& code, OnDone on_done,
                 const Spawn& spawn, const Schedule& schedule, SaveToken save_token,
                 int deadline_ms = PAIRING_DEADLINE_MS);

}  // namespace pairing

using pairing::attempt_pairing;
using pairing::run_pairing;

}  // namespace corvane_skyloom
