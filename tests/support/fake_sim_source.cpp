#include "support/fake_sim_source.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace corvane_skyloom::sim {

FakeSimSource::FakeSimSource(std::vector<Sample> samples, bool available, ScriptedEvents events)
    : samples_(std::move(samples)), available_(available), events_(std::move(events)) {}

bool FakeSimSource::connected() {
  std::lock_guard guard(lock_);
  return up_;
}

bool FakeSimSource::connect() {
  std::lock_guard guard(lock_);
  up_ = available_;
  if (!up_) set_last_error("MSFS not running");
  return up_;
}

void FakeSimSource::disconnect(std::string_view) {
  std::lock_guard guard(lock_);
  up_ = false;
}

std::optional<Sample> FakeSimSource::read() {
  std::optional<Sample> sample;
  {
    std::lock_guard guard(lock_);
    if (!up_ || index_ >= samples_.size()) return std::nullopt;
    if (const auto scripted = events_.find(index_); scripted != events_.end()) {
      reported_.insert(reported_.end(), scripted->second.begin(), scripted->second.end());
    }
    sample = samples_[index_++];
  }
  std::this_thread::yield();
  return sample;
}

VerticalSpeedReading FakeSimSource::read_vertical_speed() {
  std::lock_guard guard(lock_);
  if (!up_ || samples_.empty()) return {};
  const Sample& next = samples_[std::min(index_, samples_.size() - 1)];
  return {next.vs_fpm, next.on_ground};
}

std::vector<platform::SimEvent> FakeSimSource::take_events() {
  std::lock_guard guard(lock_);
  return std::exchange(reported_, {});
}

std::size_t FakeSimSource::index() const {
  std::lock_guard guard(lock_);
  return index_;
}

}  // namespace corvane_skyloom::sim
