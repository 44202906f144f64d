/*
 * Answers the program's simulator requests from a recording, at a flight time derived from the
 * test's clock. ReplayLink shares the recording and a time function with each connection it opens,
 * and a connection passes both on to the variable sets it makes. Nothing runs in the background:
 * each call works out what is due from how far the flight time has moved since the call before.
 * The time function points back to the ReplayLink, so the link must outlive its connections and
 * their variables.
 */
#include "replay_link.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_skyloom/platform/simconnect_messages.h"

namespace skyloom_test {

namespace {

using corvane_skyloom::platform::SimConnectError;
using corvane_skyloom::platform::SimConnection;
using corvane_skyloom::platform::SimEvent;
using corvane_skyloom::platform::SimValue;
using corvane_skyloom::platform::SimVariables;

// The program's variable names as SimConnect names them: PLANE_ALTITUDE is "PLANE ALTITUDE",
// ENG_COMBUSTION:2 is "GENERAL ENG COMBUSTION:2".
std::string simconnect_name(std::string_view name) {
  constexpr std::string_view COMBUSTION = "ENG_COMBUSTION:";
  if (name.starts_with(COMBUSTION)) return "GENERAL " + std::string(name);
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

class ReplayVariables final : public SimVariables {
 public:
  ReplayVariables(std::shared_ptr<const simreplay::Recording> recording,
                  std::function<double()> flight_time, double refresh_s)
      : recording_(std::move(recording)),
        flight_time_(std::move(flight_time)),
        refresh_s_(refresh_s) {}

  // A reading is kept per column and reused while it is younger than the refresh period. With a
  // period of 1 s, a value read at 10.0 s is returned again at 10.9 s and looked up afresh at 11.0
  // s.
  SimValue get(std::string_view name) override {
    const std::string column = simconnect_name(name);
    // Engines the aircraft lacks are off, and a recording without slew never slews.
    const bool implied =
        column.starts_with("GENERAL ENG COMBUSTION:") || column == "IS SLEW ACTIVE";
    if (!recording_->has(column) && !implied) {
      throw SimConnectError("SimConnect exception 7 (name unrecognized) for " + std::string(name));
    }
    const double t = flight_time_();
    auto& reading = readings_[column];
    if (reading.at && t - *reading.at < refresh_s_) return reading.value;
    if (column == "TITLE") {
      reading.value = recording_->text_at(column, t);
    } else {
      reading.value = recording_->number_at(column, t);
    }
    // Stamped only after the lookup has succeeded, so one that throws does not make an old value
    // look fresh.
    reading.at = t;
    return reading.value;
  }

  // As the simulator: a variable it does not know breaks the whole request, which is never
  // answered; otherwise one frame at every frame time the flight passes, from the next one on.
  void watch_frames(std::span<const std::string_view> names) override {
    // A new request replaces the earlier one completely, including its broken state and its frame
    // position.
    frame_columns_.clear();
    frames_broken_ = false;
    for (const std::string_view name : names) {
      std::string column = simconnect_name(name);
      if (column != "ABSOLUTE TIME" && !recording_->has(column)) frames_broken_ = true;
      frame_columns_.push_back(std::move(column));
    }
    // Frames are numbered from flight time zero, and the one already begun is left out. At 25
    // frames per second, for example, a request at 2.0 s falls on frame 50 and the first frame
    // delivered is 51.
    next_frame_ = static_cast<std::int64_t>(std::floor(flight_time_() * FRAMES_PER_S)) + 1;
    watching_ = true;
  }

  std::vector<std::vector<double>> take_frames() override {
    std::vector<std::vector<double>> frames;
    if (!watching_ || frames_broken_) return frames;
    const auto now_frame = static_cast<std::int64_t>(std::floor(flight_time_() * FRAMES_PER_S));
    // After a long gap only the newest MAX_KEPT_FRAMES frames are produced. With a limit of 100
    // and now_frame at 1000, next_frame_ moves up to 901, which leaves frames 901 to 1000; the
    // older ones are skipped for good.
    next_frame_ = std::max<std::int64_t>(
        next_frame_,
        now_frame - static_cast<std::int64_t>(corvane_skyloom::platform::MAX_KEPT_FRAMES) + 1);
    for (; next_frame_ <= now_frame; ++next_frame_) {
      // Each frame is evaluated at its own time, not at the time of the call, so its values do not
      // depend on how often the caller polls.
      const double t = static_cast<double>(next_frame_) / FRAMES_PER_S;
      std::vector<double>& frame = frames.emplace_back();
      for (const auto& column : frame_columns_) {
        // The absolute time is computed from the frame time, which is why watch_frames accepts it
        // without a column in the recording. Values stand in the order of the requested names.
        frame.push_back(column == "ABSOLUTE TIME" ? simreplay::ABSOLUTE_TIME_AT_START_S + t
                                                  : recording_->number_at(column, t));
      }
    }
    return frames;
  }

  // Frames that pass while stopped are not made up later, because the next watch_frames sets a new
  // starting frame.
  void stop_frames() override { watching_ = false; }

 private:
  static constexpr double FRAMES_PER_S = REPLAY_FRAMES_PER_S;
  struct Reading {
    // Empty until the first successful lookup, which forces that lookup whatever the refresh
    // period.
    std::optional<double> at;
    SimValue value;
  };
  std::shared_ptr<const simreplay::Recording> recording_;
  std::function<double()> flight_time_;
  double refresh_s_;
  std::map<std::string, Reading> readings_;
  std::vector<std::string> frame_columns_;
  bool watching_ = false;
  bool frames_broken_ = false;
  std::int64_t next_frame_ = 0;
};

// The typed event of a system event's name, as the link subscribes them.
std::optional<SimEvent> typed(const simreplay::RecordedEvent& event) {
  // An event whose name is not in the subscribed list gives nullopt, and take_events leaves it
  // out.
  for (const auto& known : corvane_skyloom::platform::simconnect::SYSTEM_EVENTS) {
    if (event.name == known.name) return SimEvent{known.kind, event.data};
  }
  return std::nullopt;
}

class ReplayConnection final : public SimConnection {
 public:
  ReplayConnection(std::shared_ptr<const simreplay::Recording> recording,
                   std::function<double()> flight_time)
      : recording_(std::move(recording)), flight_time_(std::move(flight_time)) {
    // As the link asks at connect: whether the pilot is in control now.
    const double t = flight_time_();
    // The current row counts as begun, so its events and those of earlier rows are not delivered.
    // The state event queued next tells the program where the flight stands instead.
    rows_begun_ = recording_->row_at(t);
    events_.push_back({corvane_skyloom::platform::SimEventKind::sim, recording_->sim_state_at(t)});
  }
  // The events of the rows begun since the last call, as the simulator delivers them.
  std::vector<SimEvent> take_events() override {
    const double t = flight_time_();
    // Before the first row's time no new row is looked for, but the state event queued at connect
    // is still handed out.
    if (t >= recording_->times().front()) {
      for (const std::size_t now_row = recording_->row_at(t); rows_begun_ < now_row;) {
        // The increment comes first because rows_begun_ names a row already dealt with. If it is 4
        // and the flight is now in row 6, the events of rows 5 and 6 are added in that order, so a
        // slow caller misses none.
        for (const auto& event : recording_->events_at(++rows_begun_)) {
          if (const auto known = typed(event)) events_.push_back(*known);
        }
      }
    }
    // Leaves the queue empty, so an event is delivered once.
    return std::exchange(events_, {});
  }
  std::optional<std::uint32_t> simulator_version() const override {
    return recording_->sim_version();
  }
  std::unique_ptr<SimVariables> request_variables(std::chrono::milliseconds refresh) override {
    // Seconds, like the flight time: 250 ms becomes 0.25. Each set has its own cached readings and
    // frame position.
    return std::make_unique<ReplayVariables>(recording_, flight_time_, refresh.count() / 1000.0);
  }
  void interrupt() noexcept override {}
  void close() override {}

 private:
  std::shared_ptr<const simreplay::Recording> recording_;
  std::function<double()> flight_time_;
  std::size_t rows_begun_ = 0;
  std::vector<SimEvent> events_;
};

}  // namespace

ReplayLink::ReplayLink(simreplay::Recording recording, std::function<double()> clock,
                       double start_s)
    : recording_(std::make_shared<const simreplay::Recording>(std::move(recording))),
      clock_(std::move(clock)),
      start_s_(start_s) {}

std::unique_ptr<SimConnection> ReplayLink::open() {
  // Only the first open fixes the origin, so a reconnect goes on with the flight instead of
  // restarting it. It must be set before the connection is made, whose constructor already asks
  // for the flight time.
  if (!opened_at_) opened_at_ = clock_();
  return std::make_unique<ReplayConnection>(recording_, [this] { return flight_time(); });
}

double ReplayLink::flight_time() const {
  // With a start of 30 s and a first open at clock 100, clock 112 gives 30 + 112 - 100 = 42 s.
  return opened_at_ ? start_s_ + clock_() - *opened_at_ : start_s_;
}

}  // namespace skyloom_test
