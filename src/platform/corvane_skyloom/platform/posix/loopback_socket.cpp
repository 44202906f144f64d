/*
 * Carries byte streams over loopback TCP, with a time limit on connecting, reading and sending.
 * Streams are non-blocking: each operation fixes a deadline once, waits in poll() and tries its
 * call again until it succeeds, fails or runs out of time. The listener polls its socket together
 * with a pipe, so that close() can wake a thread waiting for a connection. System errors leave as
 * SocketError, while a listener's time-out or closing gives an empty result.
 */
#include "corvane_skyloom/platform/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "corvane_skyloom/platform/loopback_address.h"

namespace corvane_skyloom::platform {

namespace {

using Clock = std::chrono::steady_clock;

SocketError os_error(int code) {
  return SocketError("[Errno " + std::to_string(code) + "] " + std::strerror(code), code);
}

SocketError timed_out() {
  return SocketError("timed out", ETIMEDOUT, true);
}

int as_fd(std::uintptr_t handle) {
  return static_cast<int>(handle);
}

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, events, 0};
    // The remaining time is worked out anew on each round, so signals do not stretch the wait.
    // Once the deadline has passed, poll() still looks once without waiting. An error or hang-up
    // also counts as ready, and the call that follows reports it.
    const int result = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
    if (result > 0) return true;
    if (result == 0) return false;
    if (errno != EINTR) throw os_error(errno);
  }
}

}  // namespace

void LoopbackStream::close_socket(std::uintptr_t handle) noexcept {
  ::close(as_fd(handle));
}

LoopbackStream LoopbackStream::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw os_error(errno);
  LoopbackStream stream(static_cast<std::uintptr_t>(fd));
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A non-blocking connect normally ends here with EINPROGRESS. The socket turns writable when
    // the attempt is over, whether it worked or not, and SO_ERROR then holds the outcome.
    if (errno != EINPROGRESS && errno != EINTR) throw os_error(errno);
    if (!wait_ready(fd, POLLOUT, deadline)) throw timed_out();
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) throw os_error(errno);
    if (error != 0) throw os_error(error);
  }
  return stream;
}

// Returns as soon as some bytes are there, so the result may be shorter than max_bytes. An empty
// result means the peer has finished sending, provided max_bytes is not zero.
std::string LoopbackStream::read_some(std::size_t max_bytes, std::chrono::milliseconds timeout) {
  if (handle_ == kNoSocket) throw os_error(EBADF);
  const auto deadline = Clock::now() + timeout;
  std::string buffer(max_bytes, '\0');
  for (;;) {
    if (!wait_ready(as_fd(handle_), POLLIN, deadline)) throw timed_out();
    const ssize_t got = ::recv(as_fd(handle_), buffer.data(), buffer.size(), 0);
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw os_error(errno);
  }
}

void LoopbackStream::send_all(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (handle_ == kNoSocket) throw os_error(EBADF);
  // One deadline for the whole text, not for each piece. After a time-out the peer may already
  // have received the beginning.
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (!wait_ready(as_fd(handle_), POLLOUT, deadline)) throw timed_out();
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the process.
    const ssize_t sent = ::send(as_fd(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw os_error(errno);
    }
  }
}

void LoopbackStream::finish_sending() {
  if (handle_ == kNoSocket) throw os_error(EBADF);
  if (::shutdown(as_fd(handle_), SHUT_WR) != 0) throw os_error(errno);
}

struct LoopbackListener::Impl {
  int fd = -1;
  int wake_read = -1;  // becomes readable when close() is called
  int wake_write = -1;
};

// Frees the struct only; the descriptors in it are closed by close().
void LoopbackListener::ImplDeleter::operator()(Impl* impl) const noexcept {
  delete impl;
}

std::shared_ptr<LoopbackListener> LoopbackListener::open(std::uint16_t port, int backlog) {
  std::unique_ptr<Impl, ImplDeleter> impl(new Impl);
  // No socket option at all: in particular no address reuse.
  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) throw os_error(errno);
  // The deleter closes nothing, so each failure from here on closes the socket through this. The
  // code is passed in as an argument, read before ::close() can change errno.
  const auto fail = [&](int code) {
    ::close(impl->fd);
    return os_error(code);
  };
  const sockaddr_in address = loopback_address(port);
  if (::bind(impl->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    const SocketError error = fail(code);
    // Built anew from the same text to carry the mark that tells a port in use from other
    // failures.
    throw SocketError(error.what(), code, false, code == EADDRINUSE);
  }
  if (::listen(impl->fd, backlog) != 0) throw fail(errno);
  // For port 0 the system picks a free port, so the real number has to be asked for after binding.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    throw fail(errno);
  }
  const std::uint16_t bound_port = ntohs(bound.sin_port);
  // Non-blocking, so that accept() after a wake-up can never hang on a vanished connection.
  const int flags = ::fcntl(impl->fd, F_GETFL);
  if (flags < 0 || ::fcntl(impl->fd, F_SETFL, flags | O_NONBLOCK) != 0) throw fail(errno);
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) throw fail(errno);
  impl->wake_read = pipe_ends[0];
  impl->wake_write = pipe_ends[1];
  return std::shared_ptr<LoopbackListener>(new LoopbackListener(std::move(impl), bound_port));
}

std::optional<LoopbackStream> LoopbackListener::wait_for_connection(
    std::optional<std::chrono::milliseconds> timeout) {
  Impl& impl = *impl_;
  const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  pollfd entries[2] = {{impl.fd, POLLIN, 0}, {impl.wake_read, POLLIN, 0}};
  for (;;) {
    // Minus one lets poll() wait without limit when no timeout is given.
    int wait_ms = -1;
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    const int result = ::poll(entries, 2, wait_ms);
    // Saved at once, before another call can overwrite errno.
    const int poll_error = errno;
    // Comes before the other outcomes, so a closed listener returns nothing even if a connection
    // is ready.
    if (gate_.closed()) return std::nullopt;
    if (result == 0) return std::nullopt;  // the time is up
    if (result < 0) {
      if (poll_error == EINTR) continue;
      throw os_error(poll_error);
    }
    const int connection = ::accept4(impl.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection >= 0) return LoopbackStream(static_cast<std::uintptr_t>(connection));
    // A connection that was reset before we took it, or a spurious wake-up: wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    throw os_error(errno);
  }
}

void LoopbackListener::close() noexcept {
  Impl& impl = *impl_;
  // The first step wakes a poll() in progress and the second closes the descriptors. The byte is
  // not read by wait_for_connection(), so the pipe stays readable for each waiting thread. Closing
  // under a running poll() could leave it with a number already given to another file.
  gate_.close(
      [&] {
        const char byte = 1;
        [[maybe_unused]] const auto ignored = ::write(impl.wake_write, &byte, 1);
      },
      [&] {
        // Each descriptor is set to -1 as it is closed, so a repeated run closes nothing twice.
        if (impl.fd >= 0) ::close(std::exchange(impl.fd, -1));
        if (impl.wake_read >= 0) ::close(std::exchange(impl.wake_read, -1));
        if (impl.wake_write >= 0) ::close(std::exchange(impl.wake_write, -1));
      });
}

}  // namespace corvane_skyloom::platform
