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

void serve_connections(const std::shared_ptr<LoopbackListener>& sock, const std::atomic<bool>& stop,
                       const std::function<void()>& on_show) {
  using namespace single_instance;
  while (!stop.load()) {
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
        if (on_show) on_show();
      }
    } catch (...) {
      // A silent, broken or failing connection changes nothing: serve the next one.
    }
    if (!peer_closed) wait_for_peer_close(*connection, deadline);
    connection->close();
  }
}

}  // namespace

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

bool InstanceLock::acquire() {
  if (held()) return true;
  std::shared_ptr<LoopbackListener> sock;
  try {
    sock = LoopbackListener::open(port_, single_instance::LISTEN_BACKLOG);
  } catch (const platform::SocketError& error) {
    // Whatever the reason (the port taken by another instance or by any other program, access
    // denied), someone else is the single instance.
    get_logger().info("Another Skyloom instance already holds the lock (%s)", error.what());
    return false;
  }
  {
    std::lock_guard guard(shared_->lock);
    shared_->sock = std::move(sock);
    shared_->stop.store(false);
  }
  get_logger().info("Single-instance lock acquired on 127.0.0.1:%s", port_);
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
  std::shared_ptr<LoopbackListener> sock;
  {
    std::lock_guard guard(shared_->lock);
    sock = shared_->sock;
  }
  if (!sock || thread_.joinable()) return;
  thread_ = std::thread([shared = shared_, sock = std::move(sock), on_show = std::move(on_show)] {
    platform::set_current_thread_name(single_instance::LISTENER_THREAD_NAME);
    serve_connections(sock, shared->stop, on_show);
  });
}

bool signal_existing_instance(std::uint16_t port, double timeout_s) {
  try {
    // Lets the running instance take the foreground when it shows its window.
    platform::allow_any_foreground();
    const auto timeout = std::chrono::milliseconds(
        std::lround(std::isfinite(timeout_s) && timeout_s > 0 ? timeout_s * 1000.0 : 0.0));
    try {
      LoopbackStream stream = LoopbackStream::connect(port, timeout);
      stream.send_all(SHOW_MESSAGE, timeout);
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
