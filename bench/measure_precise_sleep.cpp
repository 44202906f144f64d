// How long the engine's 66 ms capture pause really lasts: the default sleep against the plain
// std::this_thread::sleep_for, 100 pauses each. On Windows the plain one wakes on the 15.6 ms
// scheduler tick (about 78 ms); the default one should stay within about 1 ms of 66 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/platform/precise_sleep.h"

namespace {

template <typename Pause>
void measure(const char* name, Pause pause) {
  using clock = std::chrono::steady_clock;
  std::vector<double> lasted_ms;
  for (int i = 0; i < 100; ++i) {
    const auto start = clock::now();
    pause();
    lasted_ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - start).count());
  }
  std::sort(lasted_ms.begin(), lasted_ms.end());
  double sum = 0;
  for (double v : lasted_ms)
    sum += v;
  std::printf("%-28s mean %7.3f ms  median %7.3f ms  p95 %7.3f ms  max %7.3f ms\n", name,
              sum / lasted_ms.size(), lasted_ms[50], lasted_ms[95], lasted_ms.back());
}

}  // namespace

int main() {
  const double seconds = corvane_skyloom::config::HIFREQ_INTERVAL_S;
  std::printf("target pause: %.3f ms\n", seconds * 1000);
  measure("platform::precise_sleep", [&] { corvane_skyloom::platform::precise_sleep(seconds); });
  measure("std::this_thread::sleep_for",
          [&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
  return 0;
}
