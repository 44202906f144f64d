// The single-instance lock: one instance per user and Windows session. The instance is whoever
// holds the session's guard (platform/session_guard.h), which no other user and no other session
// can hold. The holder also listens on a TCP port of 127.0.0.1, through which a later launch asks
// it to bring its window forward with "SHOW".
//
//   InstanceLock lock(LOCK_PORT, platform_lock_parts(LOCK_PORT));   // the process entry's parts
//   if (!lock.acquire()) { hand the foreground to lock.holder(); signal_existing_instance(); }
//   lock.listen([&] { app.post([&] { app.show_window(); }); });
//   ... run ...
//   lock.release();
//
// The system frees the guard and the port when the process ends, however it ends: no stale lock.
// Another program on the port neither stops nor duplicates the program: the holder then runs
// without hand-overs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corvane_skyloom/platform/session_guard.h"

namespace corvane_skyloom {

namespace platform {
class LoopbackListener;
}

inline constexpr std::uint16_t LOCK_PORT = 47615;
// The whole request: these four ASCII bytes, no terminator, no length, no reply.
inline constexpr std::string_view SHOW_MESSAGE = "SHOW";
// The guard's name, before the port and, on Windows, the user's SID:
// "CorvaneSkyloom-47615-S-1-5-…".
inline constexpr std::string_view GUARD_NAME = "CorvaneSkyloom";

namespace single_instance {
// Room for a crowd of connections arriving at once: a full backlog would make the system hold
// back the next connection (a second launch's) for seconds.
inline constexpr int LISTEN_BACKLOG = 64;
// At most this many bytes are read from one connection.
inline constexpr std::size_t READ_LIMIT = 16;
inline constexpr double SIGNAL_TIMEOUT_S = 2.0;
// A connection that sends nothing is closed after this long. Connections are served side by side:
// a silent one never keeps the next from being heard.
inline constexpr int CONNECTION_READ_TIMEOUT_MS = 2000;
// At most this many connections are served at once; a new one then closes the oldest.
inline constexpr std::size_t MAX_OPEN_CONNECTIONS = 16;
// How often open connections are looked at while any is open.
inline constexpr int SERVE_INTERVAL_MS = 20;
inline constexpr std::string_view LISTENER_THREAD_NAME = "skyloom-instance";
}  // namespace single_instance

// Whether what one connection sent (at most READ_LIMIT bytes) asks for the window.
bool is_show_request(std::string_view received);

class InstanceLock {
 public:
  // What the lock runs on, made by the process entry (platform_lock_parts).
  struct Parts {
    // The session's guard, named after the port.
    std::unique_ptr<platform::SessionGuard> guard;
    // Listens on 127.0.0.1:port with a backlog; throws platform::SocketError when it cannot.
    std::function<std::shared_ptr<platform::LoopbackListener>(std::uint16_t port, int backlog)>
        open_listener;
  };

  // Stores the port and the parts; opens nothing. Throws std::invalid_argument when a part is
  // missing.
  InstanceLock(std::uint16_t port, Parts parts);
  // Releases the lock.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  std::uint16_t port() const { return port_; }

  // True when this process is now the one instance of the session: it holds the guard, and
  // listens on the port unless another program holds it (logged at ERROR; then no later launch
  // can reach it). Where the guard cannot be reached at all, the port alone decides, as the only
  // guard left. When it returns false, taken_by_another() tells whether another instance runs
  // (then hand over to it: holder() names it when it could be told) or the port could not be
  // bound for another reason, which failure_reason() gives in the system's words.
  bool acquire();
  bool taken_by_another() const { return taken_by_another_; }
  const std::optional<platform::GuardHolder>& holder() const { return holder_; }
  const std::string& failure_reason() const { return failure_reason_; }
  // Whether the listener takes "SHOW" requests: the lock is held and the port is ours.
  bool receives_hand_overs() const;
  // "127.0.0.1:47615".
  std::string address() const;

  // Gives the lock up and stops the listener; the port and the guard are free when it returns.
  // Any time, any number of times.
  void release();

  // Lets the listener act on "SHOW" requests if it runs; otherwise does nothing. The listener
  // thread runs from acquire() on, so a second launch is answered at once even while the
  // application is still being built; `on_show` runs on that thread for every request, and here,
  // once for each request that arrived before listen(). It must only hand work over to the
  // interface thread.
  void listen(std::function<void()> on_show);

  bool held() const;

 private:
  struct Shared;
  static void serve_connections(const std::shared_ptr<Shared>& shared,
                                const std::shared_ptr<platform::LoopbackListener>& sock);
  // Binds the port, or records why it could not: nothing then.
  std::shared_ptr<platform::LoopbackListener> open_port();
  void start_listener(std::shared_ptr<platform::LoopbackListener> sock);

  std::uint16_t port_;
  std::unique_ptr<platform::SessionGuard> guard_;
  std::function<std::shared_ptr<platform::LoopbackListener>(std::uint16_t port, int backlog)>
      open_listener_;
  bool guard_held_ = false;
  bool taken_by_another_ = false;
  std::optional<platform::GuardHolder> holder_;
  std::string failure_reason_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The platform's own parts for the lock on `port`: this session's guard, named GUARD_NAME-port,
// and a loopback listener. Made by the process entry.
InstanceLock::Parts platform_lock_parts(std::uint16_t port);

// Asks the holder of `port` to show its window: connects, writes "SHOW" in full, ends its side and
// waits for the holder to close the connection, all within `timeout_s`. True when the request was
// taken: a program that holds the port without ever accepting (or listening) does not count. On
// failure logs the reason and returns false. Never throws.
bool signal_existing_instance(std::uint16_t port = LOCK_PORT,
                              double timeout_s = single_instance::SIGNAL_TIMEOUT_S);

}  // namespace corvane_skyloom
