#include "replay_link.h"

#include <map>
#include <optional>
#include <string>

namespace skyloom_test {

namespace {

using corvane_skyloom::platform::SimConnectError;
using corvane_skyloom::platform::SimConnection;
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

  SimValue get(std::string_view name) override {
    const std::string column = simconnect_name(name);
    const bool combustion = column.starts_with("GENERAL ENG COMBUSTION:");
    if (!recording_->has(column) && !combustion) {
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
    reading.at = t;
    return reading.value;
  }

 private:
  struct Reading {
    std::optional<double> at;
    SimValue value;
  };
  std::shared_ptr<const simreplay::Recording> recording_;
  std::function<double()> flight_time_;
  double refresh_s_;
  std::map<std::string, Reading> readings_;
};

class ReplayConnection final : public SimConnection {
 public:
  ReplayConnection(std::shared_ptr<const simreplay::Recording> recording,
                   std::function<double()> flight_time)
      : recording_(std::move(recording)), flight_time_(std::move(flight_time)) {}
  std::unique_ptr<SimVariables> request_variables(std::chrono::milliseconds refresh) override {
    return std::make_unique<ReplayVariables>(recording_, flight_time_, refresh.count() / 1000.0);
  }
  void interrupt() noexcept override {}
  void close() override {}

 private:
  std::shared_ptr<const simreplay::Recording> recording_;
  std::function<double()> flight_time_;
};

}  // namespace

ReplayLink::ReplayLink(simreplay::Recording recording, std::function<double()> clock,
                       double start_s)
    : recording_(std::make_shared<const simreplay::Recording>(std::move(recording))),
      clock_(std::move(clock)),
      start_s_(start_s) {}

std::unique_ptr<SimConnection> ReplayLink::open() {
  if (!opened_at_) opened_at_ = clock_();
  return std::make_unique<ReplayConnection>(recording_, [this] { return flight_time(); });
}

double ReplayLink::flight_time() const {
  return opened_at_ ? start_s_ + clock_() - *opened_at_ : start_s_;
}

}  // namespace skyloom_test
