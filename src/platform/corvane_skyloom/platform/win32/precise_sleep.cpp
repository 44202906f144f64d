#include "corvane_skyloom/platform/precise_sleep.h"

#include <windows.h>

#include <timeapi.h>

#include <cmath>

namespace corvane_skyloom::platform {

namespace {

// Windows 10 1803 and later; MinGW's headers do not name it yet.
constexpr DWORD kCreateWaitableTimerHighResolution = 0x00000002;

// The calling thread's timer, made at its first pause and closed as the thread ends: the capture
// pauses thirteen times a second, and making and closing a timer for each is two more calls into
// the kernel (under Wine, two more round trips to its server).
//
// It is kept in fiber-local storage, whose callback the system runs as the thread ends, and not in
// a C++ thread_local with a destructor: this runtime (MinGW's emulated thread-local storage) gives
// a thread's variables back to the heap before it runs their destructors, so the destructor closed
// whatever handle the freed memory then held and wrote into memory the heap had reused. Every
// engine worker that ended (each unpair) did so, and the heap broke a few pairings later.
void WINAPI close_thread_timer(void* timer) {
  if (timer != nullptr) CloseHandle(static_cast<HANDLE>(timer));
}

HANDLE thread_timer() {
  static const DWORD slot = FlsAlloc(&close_thread_timer);
  if (slot == FLS_OUT_OF_INDEXES) return nullptr;
  if (void* const kept = FlsGetValue(slot)) return static_cast<HANDLE>(kept);
  const HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, kCreateWaitableTimerHighResolution,
                                              TIMER_ALL_ACCESS);
  if (timer != nullptr && !FlsSetValue(slot, timer)) {
    CloseHandle(timer);
    return nullptr;
  }
  return timer;
}

bool wait_on_high_resolution_timer(double seconds) {
  const HANDLE timer = thread_timer();
  if (timer == nullptr) return false;  // older Windows: no high-resolution timers
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<LONGLONG>(std::llround(seconds * 1e7));  // relative, 100 ns units
  if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) return false;
  return WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
}

}  // namespace

void precise_sleep(double seconds) {
  if (!(seconds > 0)) return;
  if (wait_on_high_resolution_timer(seconds)) return;
  // Fallback: a 1 ms scheduler resolution held only for this pause. The multimedia library is
  // loaded only here, on a Windows that old, and kept for the life of the process: loading it at
  // start brings its audio codec manager along, which reads its drivers from the registry.
  using PeriodFunction = UINT(WINAPI*)(UINT);
  static const HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  const auto begin_period = winmm ? reinterpret_cast<PeriodFunction>(reinterpret_cast<void*>(
                                        GetProcAddress(winmm, "timeBeginPeriod")))
                                  : nullptr;
  const auto end_period = winmm ? reinterpret_cast<PeriodFunction>(reinterpret_cast<void*>(
                                      GetProcAddress(winmm, "timeEndPeriod")))
                                : nullptr;
  const bool raised = begin_period && end_period && begin_period(1) == TIMERR_NOERROR;
  Sleep(static_cast<DWORD>(std::llround(seconds * 1000.0)));
  if (raised) end_period(1);
}

}  // namespace corvane_skyloom::platform
