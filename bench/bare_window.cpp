// The yardstick of the footprint benchmark: the smallest ordinary Win32 program with one window
// and a message loop. Built in the same run as the program, with the same compiler and flags, so
// what Wine itself costs cancels out of the comparison.
//
//   bare_window.exe              one window, no thread of its own
//   bare_window.exe --threads 5  the same, plus five threads that wait and never run
#include <windows.h>

#include <cwchar>

namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// A thread that costs what a thread costs (its stack, Wine's bookkeeping) and nothing more.
DWORD WINAPI wait_forever(void*) {
  Sleep(INFINITE);
  return 0;
}

// The number after "--threads" on the command line; 0 without one. Read by hand: the shell's
// argument splitter would load shell32 into the yardstick, which the program does not load.
int idle_threads_asked() {
  const wchar_t* found = std::wcsstr(GetCommandLineW(), L"--threads ");
  if (found == nullptr) return 0;
  const int threads = _wtoi(found + std::wcslen(L"--threads "));
  return threads < 0 ? 0 : threads;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  for (int i = idle_threads_asked(); i > 0; --i) {
    HANDLE thread = CreateThread(nullptr, 0, wait_forever, nullptr, 0, nullptr);
    if (thread == nullptr) return 1;
    CloseHandle(thread);
  }
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = L"SkyloomBareWindow";
  if (RegisterClassExW(&window_class) == 0) return 1;
  HWND window =
      CreateWindowExW(0, window_class.lpszClassName, L"Bare window", WS_OVERLAPPEDWINDOW,
                      CW_USEDEFAULT, CW_USEDEFAULT, 460, 640, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 1;
  ShowWindow(window, show);
  UpdateWindow(window);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
