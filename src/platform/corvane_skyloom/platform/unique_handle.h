// One move-only owner for a handle that a C interface gives back with a single call: Win32
// handles, GDI objects, libcurl's handles.
//
//   using Icon = platform::Unique<HICON, DestroyIcon>;
//   Icon icon(CreateIconIndirect(&info));   // DestroyIcon when it goes
#pragma once

#include <cstddef>
#include <utility>

namespace corvane_skyloom::platform {

// Owns a `T` (a pointer-like handle, empty when T{}) and hands it to `Close` exactly once.
template <typename T, auto Close>
class Unique {
 public:
  Unique() = default;
  Unique(std::nullptr_t) noexcept {}  // NOLINT: empty, as a null unique_ptr is
  explicit Unique(T value) : value_(value) {}
  ~Unique() { reset(); }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  Unique(Unique&& other) noexcept : value_(std::exchange(other.value_, T{})) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, T{}));
    return *this;
  }

  T get() const { return value_; }
  T operator->() const { return value_; }
  explicit operator bool() const { return value_ != T{}; }
  T release() { return std::exchange(value_, T{}); }
  // For a call that hands a new handle out through a pointer; the one held is closed first.
  T* put() {
    reset();
    return &value_;
  }
  void reset(T value = T{}) {
    const T old = std::exchange(value_, value);
    if (old != T{}) Close(old);
  }

 private:
  T value_{};
};

}  // namespace corvane_skyloom::platform
