/*
 * Opens, reads, writes and accepts TCP connections on the loopback address through Winsock,
 * turning failures into SocketError. Stream calls work on non-blocking sockets: each fixes a
 * deadline on entry, waits with select through wait_ready(), then tries the transfer and goes back
 * to waiting if it would block. The listener waits on two events instead, one for arriving
 * connections and one that close() sets, so a waiting thread can be woken from another. open()
 * must finish its bind, listen and event setup before a listener exists, and gate_ is what
 * wait_for_connection() and close() share to agree on shutdown.
 */
#include "corvane_skyloom/platform/loopback_socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <utility>

#include "corvane_skyloom/platform/loopback_address.h"

#include "corvane_skyloom/platform/win32/system_message.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int code) {
  const std::string text = win32::system_message(static_cast<DWORD>(code));
  return text.empty() ? "socket error" : text;
}

SocketError os_error(int code) {
  return SocketError("[WinError " + std::to_string(code) + "] " + system_text(code), code);
}

SocketError last_error() {
  return os_error(WSAGetLastError());
}

// The third argument is true here alone, which sets a passed deadline apart from errors that
// Winsock reported.
SocketError timed_out() {
  return SocketError("timed out", WSAETIMEDOUT, true);
}

// Winsock stays started for the life of the process.
void ensure_winsock() {
  // The static initialiser runs once, even with several threads arriving together. Its result is
  // kept, so after a failed start each later call throws the same code. WSAStartup returns its
  // error directly, not through WSAGetLastError().
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw os_error(started);
}

SOCKET as_socket(std::uintptr_t handle) {
  return static_cast<SOCKET>(handle);
}

SOCKET new_socket() {
  ensure_winsock();
  // The no-inherit flag keeps child processes from holding a copy of the handle, which would keep
  // the port or connection open after this process closes it.
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw last_error();
  return s;
}

void set_blocking(SOCKET s, bool blocking) {
  // FIONBIO takes the opposite sense: a non-zero value turns blocking off.
  u_long non_blocking = blocking ? 0 : 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) throw last_error();
}

enum class Ready { Read, Write };

// Waits until `s` is ready or the deadline passes; false on time-out. A failed connect shows as
// an exception condition and is reported with its own error.
bool wait_ready(SOCKET s, Ready what, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // A deadline already passed becomes a zero wait, so select still polls once and a socket that is
  // ready now is not reported as timed out. With 2.5 s left, micros is 2,500,000, giving 2 seconds
  // and 500,000 microseconds.
  const long long micros = left.count() > 0 ? left.count() : 0;
  timeval wait{static_cast<long>(micros / 1'000'000), static_cast<long>(micros % 1'000'000)};
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  // Winsock ignores the first argument. The failed set is watched for both directions, since a
  // refused connect never makes the socket writable.
  const int result = ::select(0, what == Ready::Read ? &ready : nullptr,
                              what == Ready::Write ? &ready : nullptr, &failed, &wait);
  if (result == SOCKET_ERROR) throw last_error();
  if (result == 0) return false;
  if (FD_ISSET(s, &failed)) {
    int error = 0;
    int length = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
      throw last_error();
    }
    // An exception condition with no stored error still has to throw, so it is reported as a
    // refused connection.
    throw os_error(error != 0 ? error : WSAECONNREFUSED);
  }
  return true;
}

// Caps one transfer at 64 KiB, which also keeps the cast to int in range. 100,000 bytes go out as
// 65,536 and then 34,464 if each send takes all it is offered.
int chunk(std::size_t size) {
  return size > 65536 ? 65536 : static_cast<int>(size);
}

}  // namespace

void LoopbackStream::close_socket(std::uintptr_t handle) noexcept {
  closesocket(as_socket(handle));
}

LoopbackStream LoopbackStream::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  LoopbackStream stream(static_cast<std::uintptr_t>(new_socket()));
  const SOCKET s = as_socket(stream.handle_);
  // Must come before ::connect, which would otherwise block for as long as the system likes and
  // ignore the deadline. WSAEWOULDBLOCK then means the connect is under way, and writability means
  // it succeeded.
  set_blocking(s, false);
  const sockaddr_in address = loopback_address(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) throw os_error(error);
    if (!wait_ready(s, Ready::Write, deadline)) throw timed_out();
  }
  return stream;
}

// Returns as soon as some bytes arrive, at most 65,536 per call whatever max_bytes is. With a
// non-zero max_bytes, an empty result means the peer has finished sending.
std::string LoopbackStream::read_some(std::size_t max_bytes, std::chrono::milliseconds timeout) {
  if (handle_ == kNoSocket) throw os_error(WSAENOTSOCK);
  const auto deadline = Clock::now() + timeout;
  std::string buffer(max_bytes, '\0');
  for (;;) {
    if (!wait_ready(as_socket(handle_), Ready::Read, deadline)) throw timed_out();
    const int got = ::recv(as_socket(handle_), buffer.data(), chunk(buffer.size()), 0);
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) throw last_error();
  }
}

// The timeout covers the whole transfer, not each piece. If it throws, part of the data may
// already have been sent.
void LoopbackStream::send_all(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (handle_ == kNoSocket) throw os_error(WSAENOTSOCK);
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (!wait_ready(as_socket(handle_), Ready::Write, deadline)) throw timed_out();
    const int sent = ::send(as_socket(handle_), bytes.data(), chunk(bytes.size()), 0);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
      throw last_error();
    }
  }
}

// Closes only the sending half: the peer sees the end of the data, while read_some() can still
// receive its answer.
void LoopbackStream::finish_sending() {
  if (handle_ == kNoSocket) throw os_error(WSAENOTSOCK);
  if (::shutdown(as_socket(handle_), SD_SEND) != 0) throw last_error();
}

struct LoopbackListener::Impl {
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT incoming = WSA_INVALID_EVENT;  // set by the system when a connection waits
  WSAEVENT wake = WSA_INVALID_EVENT;      // set by close()

  // Each handle is swapped for its invalid value as it is closed, so a second call does nothing.
  // That lets the destructor run after close() has already released them, and after an open() that
  // failed halfway.
  void release_handles() {
    if (socket != INVALID_SOCKET) closesocket(std::exchange(socket, INVALID_SOCKET));
    if (incoming != WSA_INVALID_EVENT) WSACloseEvent(std::exchange(incoming, WSA_INVALID_EVENT));
    if (wake != WSA_INVALID_EVENT) WSACloseEvent(std::exchange(wake, WSA_INVALID_EVENT));
  }
  ~Impl() { release_handles(); }
};

// The delete sits here because Impl is a complete type only in this source file.
void LoopbackListener::ImplDeleter::operator()(Impl* impl) const noexcept {
  delete impl;
}

std::shared_ptr<LoopbackListener> LoopbackListener::open(std::uint16_t port, int backlog) {
  std::unique_ptr<Impl, ImplDeleter> impl(new Impl);
  impl->socket = new_socket();
  // The only option: without it another process could bind the same port over ours.
  const BOOL exclusive = TRUE;
  if (setsockopt(impl->socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    throw last_error();
  }
  const sockaddr_in address = loopback_address(port);
  if (::bind(impl->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved at once, because building the message may make system calls that replace the last
    // error.
    const int code = WSAGetLastError();
    // Another socket's exclusive use of the port shows as "access denied".
    throw SocketError(os_error(code).what(), code, false,
                      code == WSAEADDRINUSE || code == WSAEACCES);
  }
  if (::listen(impl->socket, backlog) != 0) throw last_error();
  // Asks the system for the real port, since binding port 0 lets it pick a free one.
  sockaddr_in bound{};
  int length = sizeof bound;
  if (getsockname(impl->socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    throw last_error();
  }
  const std::uint16_t bound_port = ntohs(bound.sin_port);
  impl->incoming = WSACreateEvent();
  impl->wake = WSACreateEvent();
  if (impl->incoming == WSA_INVALID_EVENT || impl->wake == WSA_INVALID_EVENT) throw last_error();
  // Also makes the socket non-blocking, so accept() after a wake-up never hangs.
  if (WSAEventSelect(impl->socket, impl->incoming, FD_ACCEPT) != 0) throw last_error();
  return std::shared_ptr<LoopbackListener>(new LoopbackListener(std::move(impl), bound_port));
}

// Returns nothing both when the time is up and when the listener is closed. Without a timeout it
// waits until a connection or close() comes, and the deadline is unused.
std::optional<LoopbackStream> LoopbackListener::wait_for_connection(
    std::optional<std::chrono::milliseconds> timeout) {
  Impl& impl = *impl_;
  const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  const SOCKET listening = impl.socket;
  const WSAEVENT events[2] = {impl.incoming, impl.wake};
  for (;;) {
    DWORD wait_ms = WSA_INFINITE;
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left > 0 ? static_cast<DWORD>(left) : 0;
    }
    const DWORD result = WSAWaitForMultipleEvents(2, events, FALSE, wait_ms, FALSE);
    // Read before the gate is asked, so that no later call can overwrite it.
    const int wait_error = WSAGetLastError();
    // Checked before the wait result, so closing wins over a time-out, a waiting connection or a
    // wait that failed because its handles were released.
    if (gate_.closed()) return std::nullopt;
    if (result == WSA_WAIT_TIMEOUT) return std::nullopt;  // the time is up
    if (result == WSA_WAIT_FAILED) throw os_error(wait_error);
    WSANETWORKEVENTS happened{};
    // The reset has to come before accept(). Accepting re-arms FD_ACCEPT and sets the event again
    // if more connections are queued; resetting afterwards could wipe out that signal and leave
    // them waiting.
    WSAEnumNetworkEvents(listening, impl.incoming, &happened);  // resets `incoming`
    const SOCKET connection = ::accept(listening, nullptr, nullptr);
    if (connection == INVALID_SOCKET) {
      const int error = WSAGetLastError();
      // The connection may be gone by now, or another thread may have taken it. The loop waits
      // again with only the time left before the same deadline.
      if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR) continue;
      throw os_error(error);
    }
    LoopbackStream stream(static_cast<std::uintptr_t>(connection));
    // An accepted socket inherits the listener's event selection: drop it. It stays
    // non-blocking, which the stream's waits expect.
    WSAEventSelect(connection, nullptr, 0);
    // Gives accepted sockets the same protection from inheritance that new_socket() asks for
    // through its flag.
    SetHandleInformation(reinterpret_cast<HANDLE>(connection), HANDLE_FLAG_INHERIT, 0);
    return stream;
  }
}

// Hands the gate two steps: one wakes waiting threads, the other releases the handles. Nothing
// resets the wake event, so once set it ends the wait of every thread, not just one.
void LoopbackListener::close() noexcept {
  Impl& impl = *impl_;
  gate_.close(
      [&] {
        if (impl.wake != WSA_INVALID_EVENT) WSASetEvent(impl.wake);
      },
      [&] { impl.release_handles(); });
}

}  // namespace corvane_skyloom::platform
