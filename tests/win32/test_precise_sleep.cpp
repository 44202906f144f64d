// The pause the engine takes between ticks and between high-rate readings, on threads that come and
// go: every unpair ends the engine's worker and every pairing starts a new one. A thread's timer
// must go with the thread without touching memory the runtime has already given back (a C++
// thread_local with a destructor did, in this build, and corrupted the heap a while later).
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "corvane_skyloom/platform/precise_sleep.h"
#include "support/win32_handles.h"

namespace {

using corvane_skyloom::platform::precise_sleep;

bool heaps_valid() {
  // Every heap of the process: the runtime's allocations and the system's.
  std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 8);
  heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
  for (const HANDLE heap : heaps) {
    if (!HeapValidate(heap, 0, nullptr)) return false;
  }
  return true;
}

TEST(PreciseSleep, ThreadsThatPauseAndEndLeaveTheHeapWholeAndNoTimerBehind) {
  // A first round lets the process make what it keeps for good (the thread pool, the runtime's
  // own keys).
  std::thread([] { precise_sleep(0.001); }).join();
  const std::size_t timers_before = skyloom_test::open_handles_of_kind(L"Timer");
  for (int round = 0; round < 200; ++round) {
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
      workers.emplace_back([] {
        for (int pause = 0; pause < 3; ++pause)
          precise_sleep(0.001);
      });
    }
    for (auto& worker : workers)
      worker.join();
    // Freed memory written to after the fact shows as a broken heap.
    ASSERT_TRUE(heaps_valid()) << "after round " << round;
  }
  // Each thread's timer went with it.
  EXPECT_EQ(skyloom_test::open_handles_of_kind(L"Timer"), timers_before);
}

}  // namespace
