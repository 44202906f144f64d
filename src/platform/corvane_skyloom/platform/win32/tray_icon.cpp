// The tray icon on Windows: a thread of its own with a message-only window and its own message
// loop. The icon is identified by that window and an id, added with NOTIFYICON_VERSION_4 after
// every add, re-added when Explorer restarts or the DPI changes, and drawn at the size the shell
// wants.
//
// Message-only, because a top-level window, even one never shown, costs its thread a connection
// to the display server under Wine (about 700 KB). Such a window misses the shell's broadcasts:
// the program's main window hears TaskbarCreated and calls shell_restarted(). The menu, which
// needs a top-level owner that can take the foreground, gets one for as long as it is open.
#include <windows.h>

#include <shellapi.h>
#include <windowsx.h>

#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/tray_icon.h"
#include "corvane_skyloom/platform/win32/handle.h"
#include "corvane_skyloom/platform/win32/tray_window.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform {
namespace {

using win32::TRAY_CALLBACK_MESSAGE;
using win32::TRAY_FIRST_COMMAND;
using win32::TRAY_ICON_ID;
using win32::TRAY_WINDOW_CLASS;

constexpr UINT kNotifyMessage = WM_APP + 2;
constexpr UINT kStopMessage = WM_APP + 3;
constexpr UINT kShellRestartedMessage = WM_APP + 4;
// The class of the menu's short-lived owner.
constexpr wchar_t kMenuOwnerClass[] = L"CorvaneSkyloomTrayMenuOwner";
constexpr UINT_PTR kRetryTimer = 1;
// How often an icon the shell refused is offered again.
constexpr UINT kRetryMs = 5000;
constexpr std::size_t kTitleChars = 48;
constexpr std::size_t kTextChars = 200;
constexpr std::size_t kTipChars = 127;

using UniqueIcon = win32::Icon;
using UniqueMenu = win32::Menu;
using UniqueBitmap = win32::Bitmap;
using UniqueWindow = win32::WindowHandle;

// At most `limit` UTF-16 units, never half a surrogate pair.
std::wstring cut(std::wstring text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t size = limit;
  if (size > 0 && text[size - 1] >= 0xD800 && text[size - 1] <= 0xDBFF) --size;
  text.resize(size);
  return text;
}

template <std::size_t N>
void copy_into(wchar_t (&target)[N], const std::wstring& text) {
  const std::wstring fitted = cut(text, N - 1);
  std::memcpy(target, fitted.c_str(), (fitted.size() + 1) * sizeof(wchar_t));
}

// The small-icon size at the window's DPI, through functions that exist from Windows 10 1607 on.
int icon_pixels(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  using GetSystemMetricsForDpiFn = int(WINAPI*)(int, UINT);
  static const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  static const auto dpi_for_window = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
  static const auto metrics_for_dpi = reinterpret_cast<GetSystemMetricsForDpiFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "GetSystemMetricsForDpi")));
  int pixels = 0;
  if (dpi_for_window != nullptr && metrics_for_dpi != nullptr) {
    const UINT dpi = dpi_for_window(window);
    if (dpi != 0) pixels = metrics_for_dpi(SM_CXSMICON, dpi);
  }
  if (pixels <= 0) pixels = GetSystemMetrics(SM_CXSMICON);
  return pixels > 0 ? pixels : 16;
}

// An icon with an alpha channel from straight-alpha RGBA pixels.
UniqueIcon make_icon(const RgbaImage& image) {
  const int w = image.width, h = image.height;
  if (w <= 0 || h <= 0 || image.pixels.size() != static_cast<std::size_t>(w) * h * 4) {
    throw std::runtime_error("the tray image has no valid pixels");
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = w;
  header.bV5Height = -h;  // rows from the top
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  const HDC screen = GetDC(nullptr);
  UniqueBitmap color(CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0));
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  if (!color || bits == nullptr) throw std::runtime_error("cannot create the tray image bitmap");
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    out[i + 0] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i + 0];
    out[i + 3] = image.pixels[i + 3];
  }
  // The mask is ignored where the colour bitmap has alpha, but must exist.
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>((w + 15) / 16) * 2 * h, 0);
  UniqueBitmap mask(CreateBitmap(w, h, 1, 1, zeros.data()));
  if (!mask) throw std::runtime_error("cannot create the tray image mask");
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask.get();
  info.hbmColor = color.get();
  UniqueIcon icon(CreateIconIndirect(&info));
  if (!icon) throw std::runtime_error("cannot create the tray icon image");
  return icon;
}

// What other threads hand to the tray's thread.
struct Mailbox {
  std::mutex lock;
  HWND window = nullptr;  // cleared before the window is destroyed
  bool stopped = false;
  std::deque<std::pair<std::wstring, std::wstring>> notes;
};

// Lives on the tray's thread only.
class TrayWindow {
 public:
  TrayWindow(TrayIconOptions options, std::shared_ptr<Mailbox> mailbox)
      : options_(std::move(options)), mailbox_(std::move(mailbox)) {}

  ~TrayWindow() {
    remove_icon();
    if (window_) {
      {
        std::lock_guard guard(mailbox_->lock);
        mailbox_->window = nullptr;
      }
      // The window's last messages must not reach an object that is being destroyed.
      SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
      window_.reset();
    }
  }

  // Creates the window and offers the icon to the shell. Throws TrayUnavailable.
  void create() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &TrayWindow::window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = TRAY_WINDOW_CLASS;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      throw TrayUnavailable("cannot register the tray window class (error " +
                            std::to_string(GetLastError()) + ")");
    }
    WNDCLASSEXW owner_class{};
    owner_class.cbSize = sizeof(owner_class);
    owner_class.lpfnWndProc = &DefWindowProcW;
    owner_class.hInstance = instance;
    owner_class.lpszClassName = kMenuOwnerClass;
    if (RegisterClassExW(&owner_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      throw TrayUnavailable("cannot register the tray menu's window class (error " +
                            std::to_string(GetLastError()) + ")");
    }
    const HWND window = CreateWindowExW(0, TRAY_WINDOW_CLASS, win32::widen(options_.name).c_str(),
                                        0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    if (window == nullptr) {
      throw TrayUnavailable("cannot create the tray window (error " +
                            std::to_string(GetLastError()) + ")");
    }
    window_ = UniqueWindow(window);
    // The broadcast never reaches this window, but the message sent to it directly is handled
    // like shell_restarted().
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    if (add_icon()) return;
    if (FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) {
      throw TrayUnavailable("the shell has no notification area");
    }
    // The shell is there but busy (early at sign-in): offer the icon again until it takes it.
    SetTimer(window, kRetryTimer, kRetryMs, nullptr);
  }

  HWND window() const { return window_.get(); }
  LogSink& log() const { return options_.log != nullptr ? *options_.log : no_log(); }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TrayWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    LRESULT result = 0;
    const auto handle_message = [&] { result = self->handle(window, message, wparam, lparam); };
    run_guarded(self->log(), handle_message, "Tray icon failure: %s");
    return result;
  }

  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if ((message == taskbar_created_ && taskbar_created_ != 0) ||
        message == kShellRestartedMessage) {
      on_taskbar_created();
      return 0;
    }
    switch (message) {
      case TRAY_CALLBACK_MESSAGE:
        on_shell_event(LOWORD(lparam), wparam);
        return 0;
      case WM_COMMAND:
        on_command(LOWORD(wparam));
        return 0;
      case WM_TIMER:
        if (wparam == kRetryTimer && add_icon()) KillTimer(window, kRetryTimer);
        return 0;
      case kNotifyMessage:
        on_notify();
        return 0;
      case kStopMessage:
        on_stop();
        return 0;
      case WM_CLOSE:
        // Another program (an installer, taskkill) asks the program to end: the icon stays until
        // the program's own exit stops it.
        request_close();
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The interface thread runs the exit sequence when its own window hears of it; this only
        // makes sure it is asked, without waiting for it here.
        if (wparam != FALSE) request_close();
        return 0;
      case WM_DESTROY:
        remove_icon();
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  void request_close() {
    if (options_.on_close_request) options_.on_close_request();
  }

  NOTIFYICONDATAW identity() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_.get();
    data.uID = TRAY_ICON_ID;
    return data;
  }

  bool add_icon() {
    icon_ = make_icon(options_.image(icon_pixels(window_.get())));
    NOTIFYICONDATAW data = identity();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = TRAY_CALLBACK_MESSAGE;
    data.hIcon = icon_.get();
    copy_into(data.szTip, cut(win32::widen(options_.tooltip), kTipChars));
    // After a DPI change the icon may still be there: then it only takes the new image.
    if (!Shell_NotifyIconW(NIM_ADD, &data) && !Shell_NotifyIconW(NIM_MODIFY, &data)) {
      added_ = false;
      return false;
    }
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    added_ = true;
    return true;
  }

  void remove_icon() {
    if (!added_ || !window_) return;
    NOTIFYICONDATAW data = identity();
    Shell_NotifyIconW(NIM_DELETE, &data);
    added_ = false;
  }

  void on_taskbar_created() {
    added_ = false;
    if (!add_icon()) SetTimer(window_.get(), kRetryTimer, kRetryMs, nullptr);
  }

  void on_shell_event(UINT event, WPARAM anchor) {
    switch (event) {
      case NIN_SELECT:
      case NIN_KEYSELECT:
        for (std::size_t i = 0; i < options_.menu.size(); ++i) {
          if (options_.menu[i].is_default) {
            run_item(i);
            break;
          }
        }
        break;
      case WM_CONTEXTMENU:
        show_menu(POINT{GET_X_LPARAM(anchor), GET_Y_LPARAM(anchor)});
        break;
      default:
        break;
    }
  }

  void show_menu(POINT at) {
    UniqueMenu menu(CreatePopupMenu());
    if (!menu) return;
    for (std::size_t i = 0; i < options_.menu.size(); ++i) {
      const UINT id = TRAY_FIRST_COMMAND + static_cast<UINT>(i);
      AppendMenuW(menu.get(), MF_STRING, id, win32::widen(options_.menu[i].text).c_str());
      if (options_.menu[i].is_default) SetMenuDefaultItem(menu.get(), id, FALSE);
    }
    // A hidden top-level owner for as long as the menu is open: without the foreground the menu
    // would not close when the user clicks elsewhere, and a message-only window cannot take it.
    UniqueWindow owner(CreateWindowExW(WS_EX_TOOLWINDOW, kMenuOwnerClass, L"", WS_POPUP, 0, 0, 0, 0,
                                       nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
    if (!owner) return;
    SetForegroundWindow(owner.get());
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenuEx(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | align, at.x,
                         at.y, owner.get(), nullptr));
    PostMessageW(owner.get(), WM_NULL, 0, 0);
    menu.reset();
    owner.reset();
    if (chosen != 0) on_command(chosen);
  }

  void on_command(UINT id) {
    if (id < TRAY_FIRST_COMMAND) return;
    const std::size_t index = id - TRAY_FIRST_COMMAND;
    if (index < options_.menu.size()) run_item(index);
  }

  void run_item(std::size_t index) {
    const TrayMenuItem& item = options_.menu[index];
    if (!item.action) return;
    run_guarded(log(), item.action, "Tray menu action failed (%s): %s", item.text);
  }

  void on_notify() {
    std::deque<std::pair<std::wstring, std::wstring>> notes;
    {
      std::lock_guard guard(mailbox_->lock);
      notes.swap(mailbox_->notes);
    }
    if (!added_) return;
    for (const auto& [title, text] : notes) {
      NOTIFYICONDATAW data = identity();
      data.uFlags = NIF_INFO | NIF_TIP | NIF_SHOWTIP;
      copy_into(data.szTip, cut(win32::widen(options_.tooltip), kTipChars));
      copy_into(data.szInfoTitle, cut(title, kTitleChars));
      copy_into(data.szInfo, cut(text, kTextChars));
      // A balloon or toast never takes the focus; this one also waits out quiet hours.
      data.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
      if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
        log_warning(log(), "Tray notification not shown: %s", {win32::narrow(title)});
      }
    }
  }

  void on_stop() {
    remove_icon();
    KillTimer(window_.get(), kRetryTimer);
    {
      std::lock_guard guard(mailbox_->lock);
      mailbox_->window = nullptr;
    }
    window_.reset();  // WM_DESTROY ends the loop
  }

  TrayIconOptions options_;
  std::shared_ptr<Mailbox> mailbox_;
  UniqueWindow window_;
  UniqueIcon icon_;
  UINT taskbar_created_ = 0;
  bool added_ = false;
};

class Win32TrayIcon final : public TrayIcon {
 public:
  explicit Win32TrayIcon(TrayIconOptions options) : mailbox_(std::make_shared<Mailbox>()) {
    std::promise<std::string> started;
    auto outcome = started.get_future();
    thread_ = std::thread(&Win32TrayIcon::run, std::move(options), mailbox_, std::move(started));
    const std::string failure = outcome.get();
    if (!failure.empty()) {
      thread_.join();
      throw TrayUnavailable(failure);
    }
  }

  ~Win32TrayIcon() override {
    stop();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void notify(std::string_view title, std::string_view text) override {
    std::lock_guard guard(mailbox_->lock);
    if (mailbox_->stopped || mailbox_->window == nullptr) return;
    mailbox_->notes.emplace_back(win32::widen(title), win32::widen(text));
    if (!PostMessageW(mailbox_->window, kNotifyMessage, 0, 0)) mailbox_->notes.pop_back();
  }

  void shell_restarted() override {
    std::lock_guard guard(mailbox_->lock);
    if (!mailbox_->stopped && mailbox_->window != nullptr) {
      PostMessageW(mailbox_->window, kShellRestartedMessage, 0, 0);
    }
  }

  void stop() override {
    std::lock_guard guard(mailbox_->lock);
    if (mailbox_->stopped) return;
    mailbox_->stopped = true;
    if (mailbox_->window != nullptr) PostMessageW(mailbox_->window, kStopMessage, 0, 0);
  }

 private:
  static void run(TrayIconOptions options, std::shared_ptr<Mailbox> mailbox,
                  std::promise<std::string> started) {
    set_current_thread_name("skyloom-tray");
    std::unique_ptr<TrayWindow> window;
    try {
      if (!options.image) throw TrayUnavailable("the tray icon has no image");
      window = std::make_unique<TrayWindow>(std::move(options), mailbox);
      window->create();
      {
        std::lock_guard guard(mailbox->lock);
        mailbox->window = window->window();
      }
    } catch (const std::exception& error) {
      window.reset();
      started.set_value(error.what());
      return;
    }
    started.set_value(std::string());
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    window.reset();
  }

  std::shared_ptr<Mailbox> mailbox_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TrayIcon> create_tray_icon(TrayIconOptions options) {
  return std::make_unique<Win32TrayIcon>(std::move(options));
}

}  // namespace corvane_skyloom::platform
