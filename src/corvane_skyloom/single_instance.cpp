#include "corvane_skyloom/single_instance.h"

#include <chrono>
#include <cmath>
#include <optional>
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
  std::shared_ptr<LoopbackListener> sock;  // present while the lock is held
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

std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Lets the client close its side first (it does so right after writing), within the
// connection's time bound. Whoever closes first leaves the connection in TIME_WAIT on its own
// port; were that us, the lock's port would stay blocked for minutes and a relaunch after Exit
// would find it "taken".
void wait_for_peer_close(LoopbackStream& connection,
                         std::chrono::steady_clock::time_point deadline) {
  try {
    while (!connection.read_some(256, until(deadline)).empty()) {
    }
  } catch (...) {
    // Time-out or reset: close now.
  }
}

}  // namespace

// Runs from acquire() on: a second launch's request is taken at once, so its hand-over never
// waits for the application to be built; what it asks for is carried out once listen() is called.
void InstanceLock::serve_connections(const std::shared_ptr<Shared>& shared,
                                     const std::shared_ptr<LoopbackListener>& sock) {
  using namespace single_instance;
  while (!shared->stop.load()) {
    std::optional<LoopbackStream> connection;
    try {
      connection = sock->accept();
    } catch (...) {
      return;  // the socket is gone: the lock was released
    }
    if (!connection) return;  // released while waiting
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(CONNECTION_READ_TIMEOUT_MS);
    bool peer_closed = false;
    try {
      const std::string received = connection->read_some(READ_LIMIT, until(deadline));
      peer_closed = received.empty();
      if (is_show_request(received)) {
        get_logger().info("Second launch detected \xE2\x80\x94 showing existing window");
        shared->show_requested();
      }
    } catch (...) {
      // A silent, broken or failing connection changes nothing: serve the next one.
    }
    if (!peer_closed) wait_for_peer_close(*connection, deadline);
    connection->close();
  }
}

bool is_show_request(std::string_view received) {
  return received.find(SHOW_MESSAGE) != std::string_view::npos;
}

InstanceLock::InstanceLock(std::uint16_t port) : port_(port), shared_(std::make_shared<Shared>()) {}

InstanceLock::~InstanceLock() {
  release();
}

bool InstanceLock::held() const {
  std::lock_guard guard(shared_->lock);
  return shared_->sock != nullptr;
}

std::string InstanceLock::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

bool InstanceLock::acquire() {
  if (held()) return true;
  taken_by_another_ = false;
  failure_reason_.clear();
  std::shared_ptr<LoopbackListener> sock;
  try {
    sock = LoopbackListener::open(port_, single_instance::LISTEN_BACKLOG);
  } catch (const platform::SocketError& error) {
    failure_reason_ = error.what();
    // Only a port in use can mean another instance; any other refusal says nothing about one.
    taken_by_another_ = error.address_in_use();
    if (taken_by_another_) {
      get_logger().info("Another Skyloom instance already holds the lock (%s)", error.what());
    }
    return false;
  }
  {
    std::lock_guard guard(shared_->lock);
    shared_->sock = sock;
    shared_->stop.store(false);
  }
  get_logger().info("Single-instance lock acquired on 127.0.0.1:%s", port_);
  if (!thread_.joinable()) {
    thread_ = std::thread([shared = shared_, sock = std::move(sock)] {
      platform::set_current_thread_name(single_instance::LISTENER_THREAD_NAME);
      serve_connections(shared, sock);
    });
  }
  return true;
}

void InstanceLock::release() {
  shared_->stop.store(true);
  std::shared_ptr<LoopbackListener> sock;
  {
    std::lock_guard guard(shared_->lock);
    sock = std::move(shared_->sock);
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
    // Lets the running instance take the foreground when it shows its window.
    platform::allow_any_foreground();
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
