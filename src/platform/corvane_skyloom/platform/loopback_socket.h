// TCP on the IPv4 loopback address 127.0.0.1 only: a listener that another thread can close at
// any moment, and a stream with time-outs. Winsock on Windows, POSIX sockets elsewhere.
//
//   auto listener = LoopbackListener::open(47615, 4);   // throws SocketError when taken
//   while (auto connection = listener->accept()) { ... } // ends once close() has been called
//
// Sockets are never inherited by child processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane_skyloom/platform/accept_gate.h"

namespace corvane_skyloom::platform {

// A failed socket operation. The text is the system's own, with its number:
// "[Errno 111] Connection refused", "[WinError 10048] ...", or "timed out".
class SocketError : public std::runtime_error {
 public:
  SocketError(const std::string& what, int code, bool timed_out = false,
              bool address_in_use = false)
      : std::runtime_error(what),
        code_(code),
        timed_out_(timed_out),
        address_in_use_(address_in_use) {}
  int code() const { return code_; }
  bool timed_out() const { return timed_out_; }
  // A bind refused because another socket holds the address: "address in use", or on Windows
  // also the "access denied" that a port bound for exclusive use gives.
  bool address_in_use() const { return address_in_use_; }

 private:
  int code_;
  bool timed_out_;
  bool address_in_use_;
};

// One TCP connection on 127.0.0.1. Move-only; its socket is closed exactly once, by close() or
// by destruction.
class LoopbackStream {
 public:
  LoopbackStream() = default;
  ~LoopbackStream();
  LoopbackStream(LoopbackStream&& other) noexcept;
  LoopbackStream& operator=(LoopbackStream&& other) noexcept;
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;

  // Connects to 127.0.0.1:port, waiting at most `timeout`. Throws SocketError.
  static LoopbackStream connect(std::uint16_t port, std::chrono::milliseconds timeout);

  // Waits at most `timeout` for data, then reads once, at most `max_bytes`. An empty result
  // means the peer has closed its side. Throws SocketError on failure and on time-out.
  std::string read_some(std::size_t max_bytes, std::chrono::milliseconds timeout);

  // Sends every byte, waiting at most `timeout` in all. Throws SocketError.
  void send_all(std::string_view bytes, std::chrono::milliseconds timeout);

  // Tells the peer that nothing more will be sent (the peer reads the end of the stream), keeping
  // the receiving side open. Throws SocketError.
  void finish_sending();

  // Closes the socket; errors are ignored. Safe to call more than once.
  void close() noexcept;
  bool is_open() const { return handle_ != kNoSocket; }

 private:
  friend class LoopbackListener;
  static constexpr std::uintptr_t kNoSocket = ~std::uintptr_t{0};
  explicit LoopbackStream(std::uintptr_t handle) : handle_(handle) {}
  // The platform's own close of a socket handle.
  static void close_socket(std::uintptr_t handle) noexcept;
  std::uintptr_t handle_ = kNoSocket;
};

// A listening TCP socket bound to 127.0.0.1. No address-reuse option is ever set; on Windows the
// port is bound exclusively, so no other process can bind it over ours.
//
// Thread safety: one thread may wait in accept() while another calls close(). The socket's handle
// is closed only once no thread is inside accept() any more, so it can never be reused under a
// waiting thread; close() wakes the waiter and returns when the port is free.
class LoopbackListener {
 public:
  // Binds 127.0.0.1:port (0: any free port) and listens with `backlog`. Throws SocketError.
  static std::shared_ptr<LoopbackListener> open(std::uint16_t port, int backlog);

  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // The bound port.
  std::uint16_t port() const { return port_; }

  // Waits for the next connection, at most `timeout` when one is given. Returns nothing once
  // close() has been called, before or during the wait, and when the time is up. Throws
  // SocketError when waiting fails otherwise.
  std::optional<LoopbackStream> accept(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Stops listening and frees the port; errors are ignored. Any thread, any number of times.
  void close() noexcept;

  struct Impl;
  // Each platform's own: only its file knows what an Impl holds.
  struct ImplDeleter {
    void operator()(Impl* impl) const noexcept;
  };

 private:
  LoopbackListener(std::unique_ptr<Impl, ImplDeleter> impl, std::uint16_t port);
  // accept() once it holds its pass through the gate: the platform's own wait.
  std::optional<LoopbackStream> wait_for_connection(
      std::optional<std::chrono::milliseconds> timeout);

  AcceptGate gate_;
  std::unique_ptr<Impl, ImplDeleter> impl_;
  std::uint16_t port_;
};

}  // namespace corvane_skyloom::platform
