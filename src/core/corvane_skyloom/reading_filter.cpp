#include "corvane_skyloom/reading_filter.h"

namespace corvane_skyloom {

void ReadingFilter::attached() {
  signals_ = {};
  activity_ = sim_activity::Activity::flying;
  last_position_.reset();
  jump_episode_ = false;
}

ReadingFilter::Judged ReadingFilter::judge(const std::vector<platform::SimEvent>& reports,
                                           const sim::Sample& reading, double now_s) {
  using sim_activity::Activity;
  Judged judged;
  bool continuity_broken = false;
  for (const auto& report : reports) {
    signals_ = sim_activity::observe(signals_, report);
    continuity_broken = continuity_broken || sim_activity::breaks_continuity(report);
  }
  judged.activity = sim_activity::classify(signals_, reading);
  // Only a source that reports the simulator's state is held to the jump rule: scripted readings
  // are taken as given.
  const bool jumped =
      judged.activity == Activity::flying && signals_.known() && last_position_ &&
      sim_activity::unexplained_jump(*last_position_, reading, now_s - last_position_at_);
  if (reading.lat && reading.lon && !sim_activity::at_null_island(reading)) {
    if (jumped && !jump_episode_) {
      judged.jump_began =
          Judged::Jump{sim_activity::distance_nm(*last_position_, reading).value_or(0.0),
                       now_s - last_position_at_};
    }
    last_position_ = reading;
    last_position_at_ = now_s;
  }
  // A descent is captured only as it was flown: whatever moved the aircraft otherwise ends it.
  judged.trace_broken = continuity_broken || jumped || judged.activity == Activity::slewing;
  if (judged.activity != activity_) judged.changed_from = activity_;
  activity_ = judged.activity;
  jump_episode_ = jumped;
  judged.flown = judged.activity == Activity::flying && !jumped;
  return judged;
}

}  // namespace corvane_skyloom
