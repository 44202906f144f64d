// The diagnostics window under a virtual display: it opens with a report in its box, rebuilds it
// every second until the window closes and never after, keeps going (buttons and all) when a
// report cannot be built, and "Copy report" puts a fresh report, not the box's text, on the
// clipboard.
#include "corvane_skyloom/ui/diagnostics_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_skyloom/ui/ui_loop.h"
#include "support/desktop.h"
#include "support/log_capture.h"

namespace {

using corvane_skyloom::ui::DiagnosticsWindow;
using corvane_skyloom::ui::Toolkit;
using corvane_skyloom::ui::UiLoop;
using testing::HasSubstr;
using testing::Not;

std::wstring text_of(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The window's child controls of class `cls`, in creation order.
std::vector<HWND> controls(HWND window, const wchar_t* cls) {
  struct Search {
    const wchar_t* cls;
    std::vector<HWND> found;
  } search{cls, {}};
  EnumChildWindows(
      window,
      [](HWND child, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        wchar_t name[64];
        GetClassNameW(child, name, 64);
        if (_wcsicmp(name, s->cls) == 0) s->found.push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring report_box(const DiagnosticsWindow& window) {
  const auto edits = controls(window.hwnd(), L"Edit");
  return edits.size() == 1 ? text_of(edits[0]) : L"<no single report box>";
}

// Runs the message loop until `loop` is asked to end.
void pump() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

std::wstring clipboard_text() {
  std::wstring text;
  if (!OpenClipboard(nullptr)) return L"<clipboard busy>";
  if (const HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = chars;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

class DiagnosticsWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!skyloom_test::desktop_available()) GTEST_SKIP() << skyloom_test::NO_DESKTOP;
    loop_ = UiLoop::create();
    toolkit_ = std::make_unique<Toolkit>(loop_);
  }
  void TearDown() override {
    if (!loop_) return;
    loop_->close();
    toolkit_.reset();
  }
  // Ends the message loop `delay_ms` from now.
  void quit_after(int delay_ms) {
    loop_->post_after(delay_ms, [loop = loop_] { loop->request_quit(); });
  }

  std::shared_ptr<UiLoop> loop_;
  std::unique_ptr<Toolkit> toolkit_;
};

TEST_F(DiagnosticsWindowTest, RefreshesEverySecondUntilClosedAndNeverAfter) {
  int builds = 0;
  std::shared_ptr<DiagnosticsWindow> window;
  window = DiagnosticsWindow::open_new(*toolkit_, nullptr,
                                       [&] {
                                         ++builds;
                                         if (builds == 3) quit_after(0);
                                         return "line one\nreport " + std::to_string(builds);
                                       },
                                       {});
  // Built with its first report, lines ending as the box needs them.
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(report_box(*window), L"line one\r\nreport 1");
  EXPECT_EQ(text_of(window->hwnd()), L"Corvane Skyloom diagnostics");

  pump();
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(report_box(*window), L"line one\r\nreport 3");

  SendMessageW(window->hwnd(), WM_CLOSE, 0, 0);
  EXPECT_FALSE(window->alive());
  // Longer than one refresh period: the refresh already scheduled finds the window gone.
  quit_after(DiagnosticsWindow::REFRESH_MS + 300);
  pump();
  EXPECT_EQ(builds, 3);
}

TEST_F(DiagnosticsWindowTest, AReportThatCannotBeBuiltShowsWhyAndTheChainGoesOn) {
  int builds = 0;
  auto window = DiagnosticsWindow::open_new(
      *toolkit_, nullptr,
      [&]() -> std::string {
        ++builds;
        if (builds == 1)
          throw std::runtime_error("token record crvn_dev_0123456789abcdef unreadable");
        quit_after(0);
        return "report " + std::to_string(builds);
      },
      {});
  const std::wstring first = report_box(*window);
  EXPECT_THAT(first, HasSubstr(L"Diagnostics report unavailable: token record crvn_dev_"));
  EXPECT_THAT(first, Not(HasSubstr(L"0123456789abcdef")));
  std::vector<std::wstring> buttons;
  for (const HWND button : controls(window->hwnd(), L"Button"))
    buttons.push_back(text_of(button));
  EXPECT_THAT(buttons, testing::ElementsAre(L"Copy report", L"Open log folder"));

  pump();
  EXPECT_EQ(report_box(*window), L"report 2");
  DestroyWindow(window->hwnd());
}

TEST_F(DiagnosticsWindowTest, CopyPutsAFreshReportOnTheClipboardAndLogsIt) {
  skyloom_test::LogCapture log;
  int builds = 0;
  auto window = DiagnosticsWindow::open_new(
      *toolkit_, nullptr, [&] { return "report " + std::to_string(++builds) + "\nend"; }, {});
  window->copy_report();
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(clipboard_text(), L"report 2\r\nend");
  EXPECT_EQ(report_box(*window), L"report 1\r\nend");
  EXPECT_THAT(log.lines(), testing::Contains("INFO Diagnostics report copied to clipboard"));
  DestroyWindow(window->hwnd());
}

// A refresh marks for painting only the lines whose text changed: the rows around a changed value
// are not drawn again, and an unchanged report leaves nothing to paint.
TEST_F(DiagnosticsWindowTest, ARefreshPaintsOnlyTheLinesThatChanged) {
  std::string report = "first row\nsecond row 1\nthird row\nfourth row";
  auto window = DiagnosticsWindow::open_new(*toolkit_, nullptr, [&] { return report; }, {});
  const auto edits = controls(window->hwnd(), L"Edit");
  ASSERT_EQ(edits.size(), 1u);
  const HWND edit = edits[0];
  const auto top_of = [edit](int line) {
    const LRESULT first = SendMessageW(edit, EM_LINEINDEX, static_cast<WPARAM>(line), 0);
    return static_cast<short>(HIWORD(SendMessageW(edit, EM_POSFROMCHAR, first, 0)));
  };
  const auto painted_after_refresh = [&] {
    UpdateWindow(window->hwnd());
    RedrawWindow(window->hwnd(), nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    window->refresh();
    RECT pending{};
    const bool any = GetUpdateRect(edit, &pending, FALSE) != FALSE;
    return any ? std::optional<RECT>(pending) : std::nullopt;
  };

  EXPECT_EQ(painted_after_refresh(), std::nullopt) << "an unchanged report paints nothing";

  report = "first row\nsecond row 2\nthird row\nfourth row";
  const auto pending = painted_after_refresh();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(report_box(*window), L"first row\r\nsecond row 2\r\nthird row\r\nfourth row");
  EXPECT_GE(pending->top, top_of(1));
  EXPECT_LE(pending->bottom, top_of(2)) << "the third row is not drawn again";
  EXPECT_LT(pending->top, pending->bottom);

  // A different number of lines paints the whole box.
  report += "\nfifth row";
  const auto whole = painted_after_refresh();
  ASSERT_TRUE(whole.has_value());
  EXPECT_LE(whole->top, top_of(0));
  DestroyWindow(window->hwnd());
}

}  // namespace
