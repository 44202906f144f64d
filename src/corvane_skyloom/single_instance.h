// The single-instance lock: a TCP listener on 127.0.0.1 at a fixed port. Whoever binds the port
// first is the one running instance; a later launch cannot bind it and sends "SHOW" instead, which
// the running instance answers by bringing its window forward.
//
//   InstanceLock lock;
//   if (!lock.acquire()) { signal_existing_instance(); return 0; }
//   lock.listen([&] { app.post([&] { app.show_window(); }); });
//   ... run ...
//   lock.release();
//
// The operating system frees the port when the process ends, however it ends: no stale lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvane_skyloom {

namespace platform {
class LoopbackListener;
}

inline constexpr std::uint16_t LOCK_PORT = 47615;
// The whole request: these four ASCII bytes, no terminator, no length, no reply.
inline constexpr std::string_view SHOW_MESSAGE = "SHOW";

namespace single_instance {
inline constexpr int LISTEN_BACKLOG = 4;
// At most this many bytes are read from one connection.
inline constexpr std::size_t READ_LIMIT = 16;
inline constexpr double SIGNAL_TIMEOUT_S = 2.0;
// A connection that sends nothing holds the listener at most this long.
inline constexpr int CONNECTION_READ_TIMEOUT_MS = 2000;
inline constexpr std::string_view LISTENER_THREAD_NAME = "skyloom-instance";
}  // namespace single_instance

// Whether what one connection sent (at most READ_LIMIT bytes) asks for the window.
bool is_show_request(std::string_view received);

class InstanceLock {
 public:
  // Stores the port; opens nothing.
  explicit InstanceLock(std::uint16_t port = LOCK_PORT);
  // Releases the lock.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  std::uint16_t port() const { return port_; }

  // True when this process now holds the lock. When it returns false, taken_by_another() tells
  // whether the port was in use (then hand over to its holder) or could not be bound for another
  // reason, which failure_reason() gives in the system's words.
  bool acquire();
  bool taken_by_another() const { return taken_by_another_; }
  const std::string& failure_reason() const { return failure_reason_; }
  // "127.0.0.1:47615".
  std::string address() const;

  // Gives the lock up and stops the listener; the port is free when it returns. Any time, any
  // number of times. A listener serving a connection finishes it first (at most 2 s).
  void release();

  // Lets the listener act on "SHOW" requests if the lock is held; otherwise does nothing. The
  // listener thread runs from acquire() on, so a second launch is answered at once even while the
  // application is still being built; `on_show` runs on that thread for every request, and here,
  // once for each request that arrived before listen(). It must only hand work over to the
  // interface thread.
  void listen(std::function<void()> on_show);

  bool held() const;

 private:
  struct Shared;
  static void serve_connections(const std::shared_ptr<Shared>& shared,
                                const std::shared_ptr<platform::LoopbackListener>& sock);

  std::uint16_t port_;
  bool taken_by_another_ = false;
  std::string failure_reason_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Asks the holder of `port` to show its window: connects, writes "SHOW" in full, ends its side and
// waits for the holder to close the connection, all within `timeout_s`. True when the request was
// taken: a program that holds the port without ever accepting (or listening) does not count. On
// failure logs the reason and returns false. Never throws.
bool signal_existing_instance(std::uint16_t port = LOCK_PORT,
                              double timeout_s = single_instance::SIGNAL_TIMEOUT_S);

}  // namespace corvane_skyloom
