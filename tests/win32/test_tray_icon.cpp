// The tray icon against the real shell. Needs a desktop: under Wine an X display, so run it with
// scripts/wine-display (a private Xvfb); without one every test here is skipped.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/tray_icon.h"
#include "corvane_skyloom/platform/win32/tray_window.h"
#include "corvane_skyloom/tray_image.h"
#include "support/desktop.h"
#include "support/log_capture.h"

namespace {

using namespace corvane_skyloom::platform;
namespace win32 = corvane_skyloom::platform::win32;

constexpr auto kPatience = std::chrono::seconds(20);

// Records the thread of each action, in order.
struct Calls {
  std::mutex lock;
  std::vector<std::pair<std::string, std::thread::id>> runs;
  std::vector<std::promise<void>> waiters;

  void record(const std::string& name) {
    std::lock_guard guard(lock);
    runs.emplace_back(name, std::this_thread::get_id());
    for (auto& waiter : waiters)
      waiter.set_value();
    waiters.clear();
  }
  std::future<void> next() {
    std::lock_guard guard(lock);
    waiters.emplace_back();
    return waiters.back().get_future();
  }
};

class TrayIconWin32 : public testing::Test {
 protected:
  void SetUp() override {
    if (!skyloom_test::desktop_available()) GTEST_SKIP() << skyloom_test::NO_DESKTOP;
  }

  TrayIconOptions options(const std::string& name) {
    TrayIconOptions o;
    o.name = name;
    o.tooltip = "Corvane Skyloom";
    o.image = [](int pixels) { return corvane_skyloom::tray_image::draw(pixels); };
    o.log = &corvane_skyloom::get_logger();
    for (const char* item : {"Open", "Other", "Exit"}) {
      o.menu.push_back({item, [this, item] { calls_.record(item); }, std::string(item) == "Open"});
    }
    return o;
  }

  static NOTIFYICONDATAW identity(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = win32::TRAY_ICON_ID;
    return data;
  }

  // Whether the shell knows the icon: only an existing icon can be modified.
  static bool icon_exists(HWND window) {
    NOTIFYICONDATAW data = identity(window);
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    wcscpy_s(data.szTip, L"Corvane Skyloom");
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

  // Posts `message` to the tray window and waits until an action has run.
  void post_and_wait(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto done = calls_.next();
    ASSERT_TRUE(PostMessageW(window, message, wparam, lparam));
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  }

  Calls calls_;
};

TEST_F(TrayIconWin32, AddsTheIconAndRemovesItWithTheObject) {
  auto tray = create_tray_icon(options("skyloom-test-add"));
  const HWND window =
      FindWindowExW(HWND_MESSAGE, nullptr, win32::TRAY_WINDOW_CLASS, L"skyloom-test-add");
  ASSERT_NE(window, nullptr);
  // A message-only window: no top-level window on the icon's thread.
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_NE(GetAncestor(window, GA_PARENT), GetDesktopWindow());
  EXPECT_TRUE(icon_exists(window));

  // Explorer restarting (or the DPI changing) loses the icon: told so, or handed the shell's
  // broadcast, the tray offers it again.
  NOTIFYICONDATAW gone = identity(window);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
  EXPECT_FALSE(icon_exists(window));
  tray->shell_restarted();
  for (int i = 0; i < 100 && !icon_exists(window); ++i)
    Sleep(20);
  EXPECT_TRUE(icon_exists(window));
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(icon_exists(window));

  tray.reset();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(icon_exists(window));
}

TEST_F(TrayIconWin32, MenuActionsRunOnTheTraysThread) {
  auto tray = create_tray_icon(options("skyloom-test-menu"));
  const HWND window =
      FindWindowExW(HWND_MESSAGE, nullptr, win32::TRAY_WINDOW_CLASS, L"skyloom-test-menu");
  ASSERT_NE(window, nullptr);

  // Selecting the icon, by mouse or keyboard, runs the default item; commands run their item.
  post_and_wait(window, win32::TRAY_CALLBACK_MESSAGE, 0, MAKELPARAM(NIN_SELECT, 0));
  post_and_wait(window, WM_COMMAND, win32::TRAY_FIRST_COMMAND + 1, 0);
  post_and_wait(window, win32::TRAY_CALLBACK_MESSAGE, 0, MAKELPARAM(NIN_KEYSELECT, 0));
  post_and_wait(window, WM_COMMAND, win32::TRAY_FIRST_COMMAND + 2, 0);
  // An id past the menu runs nothing, and the loop carries on.
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, win32::TRAY_FIRST_COMMAND + 3, 0));
  post_and_wait(window, WM_COMMAND, win32::TRAY_FIRST_COMMAND, 0);

  std::lock_guard guard(calls_.lock);
  const std::vector<std::string> expected = {"Open", "Other", "Open", "Exit", "Open"};
  ASSERT_EQ(calls_.runs.size(), expected.size());
  const std::thread::id tray_thread = calls_.runs.front().second;
  EXPECT_NE(tray_thread, std::this_thread::get_id());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(calls_.runs[i].first, expected[i]);
    EXPECT_EQ(calls_.runs[i].second, tray_thread);
  }
}

TEST_F(TrayIconWin32, StopsFromInsideItsOwnActionAndFailingActionsAreLogged) {
  skyloom_test::LogCapture log;
  TrayIconOptions o = options("skyloom-test-stop");
  std::unique_ptr<TrayIcon> tray;
  o.menu[1].action = [] { throw std::runtime_error("browser missing"); };
  o.menu[2].action = [&] {
    tray->stop();
    tray->stop();
    calls_.record("Exit");
  };
  tray = create_tray_icon(std::move(o));
  const HWND window =
      FindWindowExW(HWND_MESSAGE, nullptr, win32::TRAY_WINDOW_CLASS, L"skyloom-test-stop");
  ASSERT_NE(window, nullptr);

  // Messages are handled in order: once "Exit" has run, the failing action has been logged.
  ASSERT_TRUE(PostMessageW(window, WM_COMMAND, win32::TRAY_FIRST_COMMAND + 1, 0));
  post_and_wait(window, WM_COMMAND, win32::TRAY_FIRST_COMMAND + 2, 0);
  tray.reset();  // joins the ended loop
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(icon_exists(window));
  bool logged = false;
  for (const auto& line : log.lines())
    logged |= line == "ERROR Tray menu action failed (Other): browser missing";
  EXPECT_TRUE(logged);
}

TEST_F(TrayIconWin32, NotificationsGoThroughTheIcon) {
  skyloom_test::LogCapture log;
  auto tray = create_tray_icon(options("skyloom-test-notify"));
  const HWND window =
      FindWindowExW(HWND_MESSAGE, nullptr, win32::TRAY_WINDOW_CLASS, L"skyloom-test-notify");
  ASSERT_NE(window, nullptr);
  tray->notify("Flight Complete \xE2\x80\x94 CRVN-AB12C",
               "Landing verified\nLanding rate: -612 fpm");
  // Far longer than the shell shows: cut, not refused.
  tray->notify(std::string(300, 'T'), std::string(1000, 'x'));
  post_and_wait(window, WM_COMMAND, win32::TRAY_FIRST_COMMAND + 1, 0);
  for (const auto& line : log.lines())
    EXPECT_EQ(line.find("Tray notification not shown"), std::string::npos) << line;
  EXPECT_TRUE(icon_exists(window));
  tray->stop();
  tray->notify("after", "stop");  // dropped
}

TEST_F(TrayIconWin32, AnImageThatCannotBeMadeLeavesNoTray) {
  TrayIconOptions o = options("skyloom-test-bad-image");
  o.image = [](int) { return RgbaImage{4, 4, {}}; };
  EXPECT_THROW(create_tray_icon(std::move(o)), TrayUnavailable);
  EXPECT_EQ(
      FindWindowExW(HWND_MESSAGE, nullptr, win32::TRAY_WINDOW_CLASS, L"skyloom-test-bad-image"),
      nullptr);
}

}  // namespace
