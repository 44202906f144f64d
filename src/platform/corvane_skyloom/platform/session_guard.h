// The guard that keeps one instance per user session: a named object that one process of this
// user in this session holds at a time, and that the system frees when its holder ends.
//
//   SessionGuard guard("CorvaneSkyloom-47615");
//   if (guard.take() == GuardState::taken) guard.publish({own_process_id(), true});
//   else if (auto holder = guard.holder()) allow_foreground_to(holder->process_id);
//
// On Windows a mutex in the session's own namespace, named with the user's SID and open to that
// user alone; elsewhere an exclusive lock on a file in the user's private runtime folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_skyloom::platform {

enum class GuardState {
  taken,            // this process holds the guard now
  held_by_another,  // another process of this user in this session holds it
  unavailable,      // the guard could not be reached; failure_reason() says why
};

// What the holder tells a later launch.
struct GuardHolder {
  std::uint32_t process_id = 0;
  // Whether the holder listens on the hand-over port (another program may hold the port).
  bool receives_hand_overs = false;
};

class SessionGuard {
 public:
  // Stores the name; opens nothing.
  explicit SessionGuard(std::string name);
  // Lets the guard go.
  ~SessionGuard();
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

  // Tries once, without waiting. Taking a guard this object holds already returns taken.
  GuardState take();
  const std::string& failure_reason() const { return failure_reason_; }

  // Holder only: records what a later launch needs to hand over to this process.
  void publish(const GuardHolder& holder);

  // What the current holder published, when it can be read and belongs to a process of this user
  // in this session; nothing otherwise (not published yet, or by someone else).
  std::optional<GuardHolder> holder() const;

  // Lets the guard go; the next take() in any process may have it. Any thread, any number of
  // times.
  void release() noexcept;

  struct Impl;

 private:
  std::string name_;
  std::string failure_reason_;
  std::unique_ptr<Impl> impl_;
};

// This process's id, as published.
std::uint32_t own_process_id();

// Lets the process `process_id` take the foreground from this one (Windows' rule that only the
// foreground process may hand it on); nothing on hosts without that rule.
void allow_foreground_to(std::uint32_t process_id);

}  // namespace corvane_skyloom::platform
