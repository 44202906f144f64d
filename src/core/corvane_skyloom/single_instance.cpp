#include "corvane_skyloom/single_instance.h"

#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/loopback_socket.h"

namespace corvane_skyloom {

using platform::LoopbackListener;
using platform::LoopbackStream;

// What the lock and its listener thread share. The thread keeps its own references, so it never
// touches the InstanceLock itself and outlives nothing it needs.
struct InstanceLock::Shared {
  std::mutex lock;
  bool held = false;
  std::shared_ptr<LoopbackListener> sock;  // present while the lock is held and the port is ours
  std::atomic<bool> stop{false};
  // Set by listen(); requests that arrive before are counted and handed to it then.
  std::function<void()> on_show;
  int pending_shows = 0;

  // Runs on_show for a request, or keeps it for listen().
  void show_requested() {
    std::function<void()> callback;
    {
      std::lock_guard guard(lock);
      if (!on_show) {
        ++pending_shows;
        return;
      }
      callback = on_show;
    }
    callback();
  }
};

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// One connection being served: its request is read once, as soon as anything has arrived; then
// the listener waits for the client to close its side first (it does so right after writing).
// Whoever closes first leaves the connection in TIME_WAIT on its own port; were that us, the
// lock's port would stay blocked for minutes and a relaunch after Exit could not bind it.
struct OpenConnection {
  LoopbackStream stream;
  Clock::time_point deadline;
  bool request_read = false;
};

// Reads what has arrived on `connection` without waiting; returns whether it is still open.
bool serve_once(OpenConnection& connection, const std::function<void()>& show_requested) {
  using namespace single_instance;
  try {
    const std::string received = connection.stream.read_some(
        connection.request_read ? 256 : READ_LIMIT, std::chrono::milliseconds(0));
    if (received.empty()) return false;  // the client has closed its side
    if (!connection.request_read) {
      connection.request_read = true;
      if (is_show_request(received)) {
        get_logger().info("Second launch detected \xE2\x80\x94 showing existing window");
        show_requested();
      }
    }
    return Clock::now() < connection.deadline;
  } catch (const platform::SocketError& error) {
    // Nothing has arrived yet: wait on, within the connection's time.
    return error.timed_out() && Clock::now() < connection.deadline;
  } catch (...) {
    return false;  // a broken or failing connection changes nothing
  }
}

}  // namespace

// Runs from acquire() on: a second launch's request is taken at once, so its hand-over never
// waits for the application to be built; what it asks for is carried out once listen() is called.
// Connections are served side by side, so one that says nothing never holds up the next.
void InstanceLock::serve_connections(const std::shared_ptr<Shared>& shared,
                                     const std::shared_ptr<LoopbackListener>& sock) {
  using namespace single_instance;
  std::deque<OpenConnection> open;
  const auto show_requested = [&shared] { shared->show_requested(); };
  while (!shared->stop.load()) {
    std::optional<LoopbackStream> connection;
    try {
      connection = open.empty() ? sock->accept()
                                : sock->accept(std::chrono::milliseconds(SERVE_INTERVAL_MS));
    } catch (...) {
      return;  // the socket is gone: the lock was released
    }
    if (shared->stop.load()) return;
    // Every connection that waits is taken before any is read, so the small backlog never
    // fills while a crowd arrives. A crowd cannot hold the listener either: the oldest gives way.
    for (std::size_t taken = 0; connection && taken < MAX_OPEN_CONNECTIONS; ++taken) {
      if (open.size() >= MAX_OPEN_CONNECTIONS) open.pop_front();
      open.push_back(
          OpenConnection{std::move(*connection),
                         Clock::now() + std::chrono::milliseconds(CONNECTION_READ_TIMEOUT_MS)});
      try {
        connection = sock->accept(std::chrono::milliseconds(0));
      } catch (...) {
        return;  // the socket is gone: the lock was released
      }
    }
    std::erase_if(open, [&](OpenConnection& each) { return !serve_once(each, show_requested); });
  }
}

bool is_show_request(std::string_view received) {
  return received.find(SHOW_MESSAGE) != std::string_view::npos;
}

InstanceLock::Parts platform_lock_parts(std::uint16_t port) {
  InstanceLock::Parts parts;
  parts.guard = std::make_unique<platform::SessionGuard>(std::string(GUARD_NAME) + "-" +
                                                         std::to_string(port));
  parts.open_listener = &LoopbackListener::open;
  return parts;
}

InstanceLock::InstanceLock(std::uint16_t port, Parts parts)
    : port_(port),
      guard_(std::move(parts.guard)),
      open_listener_(std::move(parts.open_listener)),
      shared_(std::make_shared<Shared>()) {
  if (!guard_ || !open_listener_) {
    throw std::invalid_argument("the single-instance lock needs a guard and a listener");
  }
}

InstanceLock::~InstanceLock() {
  release();
}

bool InstanceLock::held() const {
  std::lock_guard guard(shared_->lock);
  return shared_->held;
}

bool InstanceLock::receives_hand_overs() const {
  std::lock_guard guard(shared_->lock);
  return shared_->sock != nullptr;
}

std::string InstanceLock::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::shared_ptr<LoopbackListener> InstanceLock::open_port() {
  try {
    return open_listener_(port_, single_instance::LISTEN_BACKLOG);
  } catch (const platform::SocketError& error) {
    failure_reason_ = error.what();
    taken_by_another_ = error.address_in_use();
    return nullptr;
  }
}

void InstanceLock::start_listener(std::shared_ptr<LoopbackListener> sock) {
  {
    std::lock_guard guard(shared_->lock);
    shared_->held = true;
    shared_->sock = sock;
    shared_->stop.store(false);
  }
  if (!sock || thread_.joinable()) return;
  thread_ = std::thread([shared = shared_, sock = std::move(sock)] {
    platform::set_current_thread_name(single_instance::LISTENER_THREAD_NAME);
    serve_connections(shared, sock);
  });
}

bool InstanceLock::acquire() {
  if (held()) return true;
  auto& log = get_logger();
  taken_by_another_ = false;
  holder_.reset();
  failure_reason_.clear();
  switch (guard_->take()) {
    case platform::GuardState::taken: {
      guard_held_ = true;
      auto sock = open_port();
      if (sock) {
        log.info("Single-instance lock acquired on 127.0.0.1:%s", port_);
      } else {
        // Another program (or another user's instance) has the port: this one still runs.
        log.info("Single-instance lock acquired for this session");
        log.error(
            "Could not listen on %s for second launches: %s; a second launch cannot "
            "bring this window forward",
            address(), failure_reason_);
        taken_by_another_ = false;
        failure_reason_.clear();
      }
      guard_->publish({platform::own_process_id(), sock != nullptr});
      start_listener(std::move(sock));
      return true;
    }
    case platform::GuardState::held_by_another:
      taken_by_another_ = true;
      holder_ = guard_->holder();
      failure_reason_ =
          holder_ ? "held in this session by process " + std::to_string(holder_->process_id)
                  : std::string("held in this session");
      log.info("Another Skyloom instance already holds the lock (%s)", failure_reason_);
      return false;
    case platform::GuardState::unavailable:
      break;
  }
  log.warning(
      "Could not take this session's single-instance guard: %s; the lock port alone "
      "keeps a second instance out",
      guard_->failure_reason());
  auto sock = open_port();
  if (!sock) {
    // Only a port in use can mean another instance; any other refusal says nothing about one.
    if (taken_by_another_) {
      log.info("Another Skyloom instance already holds the lock (%s)", failure_reason_);
    }
    return false;
  }
  log.info("Single-instance lock acquired on 127.0.0.1:%s", port_);
  start_listener(std::move(sock));
  return true;
}

void InstanceLock::release() {
  shared_->stop.store(true);
  std::shared_ptr<LoopbackListener> sock;
  {
    std::lock_guard guard(shared_->lock);
    sock = std::move(shared_->sock);
    shared_->held = false;
  }
  // Wakes a waiting listener; the handle is closed only once the listener has let go of it.
  if (sock) sock->close();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // released from within on_show: the loop ends by itself
    } else {
      thread_.join();
    }
  }
  if (guard_held_) {
    guard_held_ = false;
    guard_->release();
  }
}

void InstanceLock::listen(std::function<void()> on_show) {
  int pending = 0;
  {
    std::lock_guard guard(shared_->lock);
    if (!shared_->sock || shared_->on_show) return;
    shared_->on_show = on_show;
    pending = std::exchange(shared_->pending_shows, 0);
  }
  // Requests taken before: on_show only hands work over, so the calling thread may run it.
  for (int i = 0; i < pending && on_show; ++i)
    on_show();
}

bool signal_existing_instance(std::uint16_t port, double timeout_s) {
  try {
    const auto timeout = std::chrono::milliseconds(
        std::lround(std::isfinite(timeout_s) && timeout_s > 0 ? timeout_s * 1000.0 : 0.0));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    try {
      LoopbackStream stream = LoopbackStream::connect(port, timeout);
      stream.send_all(SHOW_MESSAGE, until(deadline));
      // The holder closes once it has read the request and the end of ours. A connection left in
      // the backlog of a program that never accepts times out here.
      stream.finish_sending();
      try {
        while (!stream.read_some(256, until(deadline)).empty()) {
        }
      } catch (const platform::SocketError& error) {
        if (error.timed_out()) throw;
        // Reset by a holder that closed without reading everything: it did accept.
      }
      stream.close();
      return true;
    } catch (const std::exception& error) {
      get_logger().info("Could not reach the existing Skyloom instance: %s", error.what());
      return false;
    }
  } catch (...) {
    return false;
  }
}

}  // namespace corvane_skyloom
