/*
 * Sleeps for a fraction or number of seconds on the monotonic clock, so setting the wall clock
 * does not change the length.
 */
#include "corvane_skyloom/platform/precise_sleep.h"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace corvane_skyloom::platform {

void precise_sleep(double seconds) {
  // Written this way round, the test also turns NaN away.
  if (!(seconds > 0)) return;
  // An absolute deadline, so an interrupted sleep resumes without drifting.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const double whole = std::floor(seconds);
  deadline.tv_sec += static_cast<time_t>(whole);
  deadline.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
  // Nanoseconds must stay below one second: 0.5 s plus 0.75 s is carried over as 1 s and
  // 250,000,000 ns.
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace corvane_skyloom::platform
