#include "corvane_skyloom/platform/precise_sleep.h"
#include "corvane_skyloom/platform/win32/handle.h"

#include <windows.h>

#include <timeapi.h>

#include <cmath>
#include <memory>

namespace corvane_skyloom::platform {

namespace {

// Windows 10 1803 and later; MinGW's headers do not name it yet.
constexpr DWORD kCreateWaitableTimerHighResolution = 0x00000002;

bool wait_on_high_resolution_timer(double seconds) {
  const win32::Handle timer(CreateWaitableTimerExW(
      nullptr, nullptr, kCreateWaitableTimerHighResolution, TIMER_ALL_ACCESS));
  if (!timer) return false;  // older Windows: no high-resolution timers
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<LONGLONG>(std::llround(seconds * 1e7));  // relative, 100 ns units
  if (!SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE)) return false;
  return WaitForSingleObject(timer.get(), INFINITE) == WAIT_OBJECT_0;
}

}  // namespace

void precise_sleep(double seconds) {
  if (!(seconds > 0)) return;
  if (wait_on_high_resolution_timer(seconds)) return;
  // Fallback: a 1 ms scheduler resolution held only for this pause.
  const bool raised = timeBeginPeriod(1) == TIMERR_NOERROR;
  Sleep(static_cast<DWORD>(std::llround(seconds * 1000.0)));
  if (raised) timeEndPeriod(1);
}

}  // namespace corvane_skyloom::platform
