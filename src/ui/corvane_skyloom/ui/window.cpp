/*
 * Connects Win32 windows to C++ objects and supplies the sizing and title bar calls they need.
 * Window::create registers the class and makes the window through the retrying helper, passing the
 * object along; window_proc stores that pointer in the window's user data at WM_NCCREATE and from
 * then on turns messages into calls of the virtual handle. The user data leads from window to
 * object and hwnd_ leads back, so a window that goes away has to be detached from its object.
 * SystemFunctions looks up newer system functions at run time and falls back to older ones where
 * they are absent.
 */
#include "corvane_skyloom/ui/window.h"

#include <string>
#include <system_error>

#include "corvane_skyloom/layout.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/platform/win32/handle.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::ui {

// The subclass part is already gone when this runs, so the user data is cleared first: the
// messages DestroyWindow sends then go to DefWindowProcW instead of the virtual handle. A subclass
// that wants to see them calls destroy() in its own destructor, after which hwnd_ is null here.
Window::~Window() {
  if (hwnd_ != nullptr) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

namespace {

// How often, and how far apart, a window whose creation the system refused for a window handle is
// tried again. Right after the previous instance was killed under load the desktop's own windows
// (the parent of every message-only window, the owner of a top-level one) may not be there yet:
// seen under Wine as "CreateWindowExW: Invalid window handle" at start-up.
constexpr int CREATE_ATTEMPTS = 10;
constexpr DWORD CREATE_RETRY_MS = 100;

}  // namespace

// Blocks the calling thread while it waits: ten attempts with nine pauses of 100 ms, so about 900
// ms at worst. Any error other than ERROR_INVALID_WINDOW_HANDLE ends the loop at once.
HWND create_window_patiently(DWORD ex_style, const wchar_t* class_name, const wchar_t* title,
                             DWORD style, int x, int y, int width, int height, HWND parent,
                             void* param, const char* what) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  DWORD error = 0;
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    if (attempt > 0) Sleep(CREATE_RETRY_MS);
    const HWND window = CreateWindowExW(ex_style, class_name, title, style, x, y, width, height,
                                        parent, nullptr, instance, param);
    if (window != nullptr) return window;
    // Kept in a local because the IsWindow and Sleep calls that follow may replace the thread's
    // last error before it is thrown.
    error = GetLastError();
    if (error != ERROR_INVALID_WINDOW_HANDLE) break;
    // An owner of this program's own that is gone will not come back.
    if (parent != nullptr && parent != HWND_MESSAGE && !IsWindow(parent)) break;
  }
  throw std::system_error(static_cast<int>(error), std::system_category(),
                          std::string("CreateWindowExW (") + what + ")");
}

// A class that already exists under this name is kept as it is; the other fields of `wc` are not
// compared with it. A second window of the same class therefore gets the class icon of the first
// registration.
void register_class_once(const WNDCLASSEXW& wc) {
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof existing;
  if (GetClassInfoExW(wc.hInstance, wc.lpszClassName, &existing)) return;
  // Registered meanwhile by another thread: just as good.
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "RegisterClassExW");
  }
}

void Window::create(const wchar_t* class_name, const std::wstring& title, DWORD style,
                    DWORD ex_style, int width, int height, HICON icon, HWND owner) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &Window::window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = icon;
  wc.hIconSm = icon;
  wc.lpszClassName = class_name;
  register_class_once(wc);
  const std::string what = platform::win32::narrow(class_name);
  // The returned handle can be ignored: window_proc has set hwnd_ during the call, and handle()
  // may already have run for creation messages such as WM_CREATE.
  create_window_patiently(ex_style, class_name, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                          width, height, owner, this, what.c_str());
}

Window* Window::from(HWND window) {
  if (window == nullptr) return nullptr;
  // The procedure is compared before the user data is read, since a window of another class may
  // keep anything in that slot. The result is also null for a window already detached from its
  // object.
  const auto procedure = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
  if (procedure != &Window::window_proc) return nullptr;
  return reinterpret_cast<Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// DestroyWindow sends WM_NCDESTROY before it returns, and window_proc clears hwnd_ there, so a
// second call or the base destructor finds nothing left to do.
void Window::destroy() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

LRESULT Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

LRESULT CALLBACK Window::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->hwnd_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Some messages, WM_GETMINMAXINFO among them, can arrive before WM_NCCREATE, and others after
  // the object was detached; they get the default handling.
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  // The last message of a window. Both links are cut here and it is not forwarded, so handle()
  // does not see it; clean-up in a subclass belongs in WM_DESTROY.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    self->hwnd_ = nullptr;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  LRESULT result = 0;
  const auto handle_message = [&] { result = self->handle(message, wparam, lparam); };
  // When the guard returns false, `result` is not used and the message gets its default handling
  // instead. For WM_PAINT that matters: DefWindowProcW validates the window, which would otherwise
  // be asked to paint again and again.
  if (platform::run_guarded(get_logger(), handle_message,
                            "Unexpected error in the interface: %s")) {
    return result;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE, and its number before Windows 10 20H1.
constexpr DWORD DARK_TITLE_BAR = 20;
constexpr DWORD DARK_TITLE_BAR_OLD = 19;

bool apps_use_light_theme() {
  DWORD value = 1;
  DWORD size = sizeof value;
  const LSTATUS status = RegGetValueW(
      HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
      L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
  // A value that is absent, unreadable or not a DWORD counts as light, so only a stored 0 selects
  // dark.
  return status != ERROR_SUCCESS || value != 0;
}

// `name` in user32, which every window program has loaded; null on a system without it.
template <typename Function>
Function user32_function(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

}  // namespace

SystemFunctions::SystemFunctions()
    : get_dpi_for_window_(user32_function<GetDpiForWindowFn>("GetDpiForWindow")),
      adjust_for_dpi_(user32_function<AdjustForDpiFn>("AdjustWindowRectExForDpi")) {}

// Tries the window's own DPI, then the screen's, then 96. GetDpiForWindow returns 0 for an invalid
// handle, which also leads to the screen, so the result is positive in every case.
int SystemFunctions::window_dpi(HWND window) const {
  if (get_dpi_for_window_ != nullptr && window != nullptr) {
    const UINT dpi = get_dpi_for_window_(window);
    if (dpi != 0) return static_cast<int>(dpi);
  }
  const HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

SystemFunctions::SetAttributeFn SystemFunctions::set_window_attribute() const {
  if (!dwmapi_tried_) {
    // Set before the load, so that a failure is remembered too and later calls return null without
    // trying again.
    dwmapi_tried_ = true;
    dwmapi_.reset(LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (dwmapi_) {
      set_attribute_ = reinterpret_cast<SetAttributeFn>(
          reinterpret_cast<void*>(GetProcAddress(dwmapi_.get(), "DwmSetWindowAttribute")));
    }
  }
  return set_attribute_;
}

void SystemFunctions::use_dark_title_bar(HWND window) const {
  if (apps_use_light_theme()) return;
  const SetAttributeFn set_attribute = set_window_attribute();
  if (set_attribute == nullptr) return;
  const BOOL dark = TRUE;
  // A system that does not know the newer attribute number fails the call, and the older number is
  // tried. If that fails as well, the title bar just keeps its normal colour.
  if (FAILED(set_attribute(window, DARK_TITLE_BAR, &dark, sizeof dark))) {
    set_attribute(window, DARK_TITLE_BAR_OLD, &dark, sizeof dark);
  }
}

// Reads the styles from the window, so it must exist already. The rectangle starts as the scaled
// client area and grows outwards: a 400 pixel wide client with 8 pixel borders becomes -8 to 408,
// hence 416 as right minus left. Without the per-DPI function the frame is measured at the
// system's DPI.
SIZE SystemFunctions::outer_size(HWND window, int width, int height, int dpi) const {
  RECT rect{0, 0, layout::scale(width, dpi), layout::scale(height, dpi)};
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  const DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  if (adjust_for_dpi_ != nullptr) {
    adjust_for_dpi_(&rect, style, FALSE, ex_style, static_cast<UINT>(dpi));
  } else {
    AdjustWindowRectEx(&rect, style, FALSE, ex_style);
  }
  return {rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace corvane_skyloom::ui
