// Which readings are flown: shown, queued and traced. The simulator's reports since the last
// reading and the reading itself decide (sim_activity), and a position that jumped farther than
// the ground speed explains is held back until it is steady again. The engine only carries the
// judgement out (its log lines, status message and trace).
//
//   ReadingFilter filter;
//   filter.attached();                                        // every new connection
//   const auto judged = filter.judge(source.take_events(), sample, now);
//   if (judged.trace_broken) trace.clear();
//   if (!judged.flown) return;                                // the reading waits
#pragma once

#include <optional>
#include <vector>

#include "corvane_skyloom/platform/simconnect_link.h"
#include "corvane_skyloom/sim.h"
#include "corvane_skyloom/sim_activity.h"

namespace corvane_skyloom {

class ReadingFilter {
 public:
  struct Judged {
    // Shown, queued and traced.
    bool flown = true;
    // The descent trace starts afresh: something other than flying moved the aircraft.
    bool trace_broken = false;
    // What the simulator is doing at this reading, and what it was doing before when that changed.
    sim_activity::Activity activity = sim_activity::Activity::flying;
    std::optional<sim_activity::Activity> changed_from;
    // A jump that begins at this reading (one per episode): how far, in how many seconds.
    struct Jump {
      double distance_nm = 0.0;
      double elapsed_s = 0.0;
      bool operator==(const Jump&) const = default;
    };
    std::optional<Jump> jump_began;

    bool operator==(const Judged&) const = default;
  };

  // A new connection: nothing the simulator said before counts any more.
  void attached();
  // The reports since the last reading (oldest first), then the reading, taken at `now_s`.
  Judged judge(const std::vector<platform::SimEvent>& reports, const sim::Sample& reading,
               double now_s);

 private:
  sim_activity::Signals signals_;
  sim_activity::Activity activity_ = sim_activity::Activity::flying;
  // The last reading with a real position, for the jump rule.
  std::optional<sim::Sample> last_position_;
  double last_position_at_ = 0.0;
  bool jump_episode_ = false;
};

}  // namespace corvane_skyloom
