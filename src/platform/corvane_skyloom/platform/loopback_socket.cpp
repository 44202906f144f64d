// The part of loopback_socket.h that is the same on every platform: a stream's ownership of its
// socket, and the listener's gate around each wait.
#include "corvane_skyloom/platform/loopback_socket.h"

#include <utility>

namespace corvane_skyloom::platform {

LoopbackStream::~LoopbackStream() {
  close();
}

LoopbackStream::LoopbackStream(LoopbackStream&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoSocket)) {}

LoopbackStream& LoopbackStream::operator=(LoopbackStream&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoSocket);
  }
  return *this;
}

void LoopbackStream::close() noexcept {
  if (handle_ == kNoSocket) return;
  close_socket(std::exchange(handle_, kNoSocket));
}

LoopbackListener::LoopbackListener(std::unique_ptr<Impl, ImplDeleter> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

LoopbackListener::~LoopbackListener() {
  close();
}

std::optional<LoopbackStream> LoopbackListener::accept(
    std::optional<std::chrono::milliseconds> timeout) {
  const auto pass = gate_.enter();
  if (!pass) return std::nullopt;
  return wait_for_connection(timeout);
}

}  // namespace corvane_skyloom::platform
