// The interface's toolkit under a virtual display: the keyboard (Tab and Shift+Tab in reading order
// past hidden controls, Return and Space pressing the focused button once, Return in an entry,
// Escape closing the window), the rule that a window is laid out again only when a size can
// have changed, canvases drawn off screen and only when asked, and an entry's caret that stops
// blinking after a while without input.
#include "corvane_skyloom/ui/form_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/ui/accessible.h"
#include "corvane_skyloom/ui/ui_loop.h"
#include "support/desktop.h"

namespace {

using corvane_skyloom::layout::Box;
using corvane_skyloom::ui::FormWindow;
using corvane_skyloom::ui::Toolkit;
using corvane_skyloom::ui::UiLoop;
namespace view = corvane_skyloom::view;

// A palette colour as GDI reads it back.
COLORREF palette(view::Ink ink) {
  const view::Rgb rgb = view::palette_color(ink);
  return RGB(rgb.r, rgb.g, rgb.b);
}

constexpr view::Font TYPEWRITER{view::FONT_MONO, 10};

// A window of the toolkit: a label that wraps, a row whose buttons are created right to left, a
// hidden button, and an entry below. What it counts is what the tests look at.
class TestForm final : public FormWindow {
 public:
  explicit TestForm(Toolkit& toolkit) {
    FormStyle style;
    style.width = 400;
    style.height = 300;
    create_form(toolkit, L"SkyloomTestForm", "Toolkit test", style);
    label_ = &add_label(root(), "short", TYPEWRITER, view::TEXT, view::BG, 200);
    Box& row = root().add(Box::row());
    row.stretch = true;
    // Packed from the right end, so created in the opposite order of reading.
    add_button(row, "Second", view::DEFAULT_FONT, view::TEXT, view::PANEL, {}, [this] {
      presses.push_back("Second");
    }).box->side = Box::Side::End;
    add_button(row, "First", view::DEFAULT_FONT, view::TEXT, view::PANEL, {},
               [this] { presses.push_back("First"); });
    hidden_ = add_button(root(), "Hidden", view::DEFAULT_FONT, view::TEXT, view::PANEL, {}, {}).box;
    hidden_->visible = false;
    add_entry(root(), ES_AUTOHSCROLL, view::DEFAULT_FONT, 8,
              [this] { presses.push_back("entry"); });
    // A canvas that paints a small square at the top left of what it is given.
    canvas_ = &add_canvas(root(), 40, 20, view::PANEL, [this](HDC dc, const RECT& area) {
      ++draws;
      const RECT square{area.left, area.top, area.left + 4, area.top + 4};
      FillRect(dc, &square, theme().brush(view::ACCENT));
    });
    relayout();
  }

  HWND control(const std::wstring& text) const {
    for (HWND child = GetWindow(hwnd(), GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
      wchar_t buffer[64] = {};
      GetWindowTextW(child, buffer, 64);
      wchar_t cls[16] = {};
      GetClassNameW(child, cls, 16);
      if (text == buffer || (text == L"<entry>" && _wcsicmp(cls, L"Edit") == 0)) return child;
    }
    return nullptr;
  }
  void say(std::string_view text) { set_text(*label_, text); }
  void show_hidden(bool visible) { set_visible(*hidden_, visible); }
  void lay_out_if_needed() { update_layout(); }
  HWND canvas() const { return canvas_->hwnd; }
  void redraw_canvas() { invalidate(*canvas_); }
  void draw_in_system_colours(bool on) {
    theme().set_high_contrast(on);
    RedrawWindow(hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  }

  std::vector<std::string> presses;
  int layouts = 0;
  int draws = 0;

 private:
  void fit_client(RECT&) override { ++layouts; }

  Control* label_ = nullptr;
  Box* hidden_ = nullptr;
  Control* canvas_ = nullptr;
};

class FormWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!skyloom_test::desktop_available()) GTEST_SKIP() << skyloom_test::NO_DESKTOP;
    loop_ = UiLoop::create();
    toolkit_ = std::make_unique<Toolkit>(loop_);
    form_ = std::make_unique<TestForm>(*toolkit_);
    ShowWindow(form_->hwnd(), SW_SHOW);
    SetForegroundWindow(form_->hwnd());
    shift(false);
  }
  void TearDown() override {
    if (!loop_) return;
    shift(false);
    form_.reset();
    loop_->close();
    toolkit_.reset();
  }

  // A key as the message loop meets it, typed into `target`.
  bool key(HWND target, WPARAM vk, bool repeat = false) {
    MSG message{};
    message.hwnd = target;
    message.message = WM_KEYDOWN;
    message.wParam = vk;
    message.lParam = repeat ? (1 << 30) | 1 : 1;
    return FormWindow::route_keyboard(message);
  }
  static void shift(bool down) {
    BYTE keys[256] = {};
    GetKeyboardState(keys);
    keys[VK_SHIFT] = down ? 0x80 : 0;
    SetKeyboardState(keys);
  }
  std::wstring focused() const {
    const HWND focus = GetFocus();
    if (focus == nullptr) return L"<none>";
    if (focus == form_->control(L"<entry>")) return L"<entry>";
    wchar_t buffer[64] = {};
    GetWindowTextW(focus, buffer, 64);
    return buffer;
  }
  void drain_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  // Runs the window's messages for `ms`, reading the pixel at `at` of `window` every 50 ms.
  std::set<COLORREF> pixels_while_running(HWND window, POINT at, int ms) {
    std::set<COLORREF> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      drain_messages();
      if (const HDC dc = GetDC(window)) {
        seen.insert(GetPixel(dc, at.x, at.y));
        ReleaseDC(window, dc);
      }
      Sleep(50);
    }
    return seen;
  }

  std::shared_ptr<UiLoop> loop_;
  std::unique_ptr<Toolkit> toolkit_;
  std::unique_ptr<TestForm> form_;
};

TEST_F(FormWindowTest, TabAndShiftTabGoRoundInReadingOrderPastHiddenControls) {
  SetFocus(form_->control(L"First"));
  std::vector<std::wstring> forward;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(key(GetFocus(), VK_TAB));
    forward.push_back(focused());
  }
  EXPECT_EQ(forward, (std::vector<std::wstring>{L"Second", L"<entry>", L"First"}));

  shift(true);
  std::vector<std::wstring> backward;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(key(GetFocus(), VK_TAB));
    backward.push_back(focused());
  }
  EXPECT_EQ(backward, (std::vector<std::wstring>{L"<entry>", L"Second", L"First"}));

  // Shown again, the hidden button takes its place in the order, below the row.
  shift(false);
  form_->show_hidden(true);
  form_->lay_out_if_needed();
  SetFocus(form_->control(L"Second"));
  ASSERT_TRUE(key(GetFocus(), VK_TAB));
  EXPECT_EQ(focused(), L"Hidden");
}

TEST_F(FormWindowTest, ReturnAndSpacePressTheFocusedButtonOnceAndReturnRunsTheEntry) {
  struct Row {
    const wchar_t* target;
    WPARAM vk;
    bool repeat;
    bool handled;
    std::vector<std::string> presses;
  };
  const Row rows[] = {
      {L"First", VK_RETURN, false, true, {"First"}},
      {L"Second", VK_SPACE, false, true, {"Second"}},
      // Held down: the key repeats, the button is pressed once.
      {L"First", VK_RETURN, true, true, {}},
      {L"<entry>", VK_RETURN, false, true, {"entry"}},
      // Space is the entry's own.
      {L"<entry>", VK_SPACE, false, false, {}},
      // A key the toolkit leaves alone.
      {L"First", 'A', false, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.target, row.target + wcslen(row.target)) + " key " +
                 std::to_string(row.vk));
    form_->presses.clear();
    EXPECT_EQ(key(form_->control(row.target), row.vk, row.repeat), row.handled);
    EXPECT_EQ(form_->presses, row.presses);
  }
  // A disabled button takes no press.
  EnableWindow(form_->control(L"First"), FALSE);
  form_->presses.clear();
  key(form_->control(L"First"), VK_RETURN);
  EXPECT_TRUE(form_->presses.empty());
}

TEST_F(FormWindowTest, EscapeClosesTheWindow) {
  ASSERT_TRUE(key(form_->control(L"First"), VK_ESCAPE));
  drain_messages();
  EXPECT_FALSE(form_->alive());
}

TEST_F(FormWindowTest, LaidOutAgainOnlyWhenASizeCanHaveChanged) {
  form_->layouts = 0;
  struct Step {
    const char* name;
    std::function<void(TestForm&)> change;
    int layouts;
  };
  const std::vector<Step> steps = {
      {"the same text", [](TestForm& f) { f.say("short"); }, 0},
      {"another text of the same size", [](TestForm& f) { f.say("shore"); }, 0},
      {"a text that wraps onto more lines",
       [](TestForm& f) { f.say("a much longer text that has to wrap onto a second line"); }, 1},
      {"back to one line", [](TestForm& f) { f.say("short"); }, 1},
      {"a part shown", [](TestForm& f) { f.show_hidden(true); }, 1},
      {"shown again", [](TestForm& f) { f.show_hidden(true); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    form_->layouts = 0;
    step.change(*form_);
    form_->lay_out_if_needed();
    EXPECT_EQ(form_->layouts, step.layouts);
  }
}

// The canvas is drawn into a buffer whose origin is its own (the square lands at the control's
// top left, the rest is its background), and again only when it is asked to be.
TEST_F(FormWindowTest, ACanvasIsDrawnOffScreenAndOnlyWhenAsked) {
  const HWND canvas = form_->canvas();
  UpdateWindow(form_->hwnd());
  UpdateWindow(canvas);
  ASSERT_GE(form_->draws, 1);
  {
    const HDC dc = GetDC(canvas);
    EXPECT_EQ(GetPixel(dc, 1, 1), palette(view::ACCENT));
    EXPECT_EQ(GetPixel(dc, 20, 10), palette(view::PANEL));
    ReleaseDC(canvas, dc);
  }
  struct Step {
    const char* name;
    std::function<void(TestForm&)> change;
    int draws;
  };
  const std::vector<Step> steps = {
      {"another label text", [](TestForm& f) { f.say("shore"); }, 0},
      {"nothing", [](TestForm&) {}, 0},
      {"the canvas asked to redraw", [](TestForm& f) { f.redraw_canvas(); }, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    form_->draws = 0;
    step.change(*form_);
    form_->lay_out_if_needed();
    UpdateWindow(form_->hwnd());
    UpdateWindow(canvas);
    EXPECT_EQ(form_->draws, step.draws);
  }
}

TEST_F(FormWindowTest, HighContrastDrawsInTheSystemsColoursAndBackInThePalette) {
  const HWND canvas = form_->canvas();
  const auto pixels = [&] {
    const HDC dc = GetDC(canvas);
    const std::pair<COLORREF, COLORREF> read{GetPixel(dc, 1, 1), GetPixel(dc, 20, 10)};
    ReleaseDC(canvas, dc);
    return read;
  };
  form_->draw_in_system_colours(true);
  EXPECT_EQ(pixels(), std::make_pair(GetSysColor(COLOR_HIGHLIGHT), GetSysColor(COLOR_WINDOW)));
  form_->draw_in_system_colours(false);
  EXPECT_EQ(pixels(), std::make_pair(palette(view::ACCENT), palette(view::PANEL)));
}

TEST_F(FormWindowTest, AnEntrysCaretRestsAfterFiveSecondsWithoutInputAndWakesOnAKey) {
  const HWND entry = form_->control(L"<entry>");
  SetFocus(entry);
  UpdateWindow(form_->hwnd());
  POINT caret{};
  ASSERT_TRUE(GetCaretPos(&caret));
  const POINT inside{caret.x, caret.y + 3};
  const int blink_ms = static_cast<int>(GetCaretBlinkTime());
  ASSERT_GT(blink_ms, 0);

  // While input is recent the caret blinks: both the caret and the background show there.
  EXPECT_EQ(pixels_while_running(entry, inside, 3 * blink_ms).size(), 2u);

  // Five seconds without input: it stays drawn and no longer blinks.
  pixels_while_running(entry, inside, 5200 - 3 * blink_ms);
  const auto resting = pixels_while_running(entry, inside, 3 * blink_ms);
  ASSERT_EQ(resting.size(), 1u);
  EXPECT_NE(*resting.begin(), palette(view::ENTRY_BG)) << "the caret is gone";

  // A key wakes it: blinking again.
  SendMessageW(entry, WM_KEYDOWN, VK_END, 1);
  SendMessageW(entry, WM_KEYUP, VK_END, 1 | (3u << 30));
  EXPECT_EQ(pixels_while_running(entry, inside, 3 * blink_ms).size(), 2u);
}

}  // namespace

// A window with one control of each kind, as a screen reader meets them.
// The toolkit keeps what is opened: a window lives with no other owner until the user closes it,
// goes once its last message is done, and whatever is still open goes with the toolkit; a
// release still queued then finds nothing to do.
TEST(Toolkit, KeepsOpenedWindowsUntilClosedAndClosesTheRestWithItself) {
  if (!skyloom_test::desktop_available()) GTEST_SKIP() << skyloom_test::NO_DESKTOP;
  auto loop = UiLoop::create();
  auto toolkit = std::make_unique<Toolkit>(loop);
  const auto run_posted_work = [&] {
    loop->post([&] { loop->request_quit(); });
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  };
  const auto open = [&] {
    auto window = std::make_shared<TestForm>(*toolkit);
    FormWindow::open(window);
    return std::weak_ptr<TestForm>(window);
  };

  const std::weak_ptr<TestForm> closed = open();
  const std::weak_ptr<TestForm> left_open = open();
  const std::weak_ptr<TestForm> closed_last = open();
  ASSERT_FALSE(closed.expired());
  EXPECT_EQ(toolkit->open_window_count(), 3u);

  SendMessageW(closed.lock()->hwnd(), WM_CLOSE, 0, 0);
  // Still there while its messages may run; gone after them.
  ASSERT_FALSE(closed.expired());
  EXPECT_FALSE(closed.lock()->alive());
  run_posted_work();
  EXPECT_TRUE(closed.expired());
  EXPECT_EQ(toolkit->open_window_count(), 2u);

  SendMessageW(closed_last.lock()->hwnd(), WM_CLOSE, 0, 0);
  const HWND still_open = left_open.lock()->hwnd();
  toolkit.reset();
  EXPECT_FALSE(IsWindow(still_open));
  EXPECT_TRUE(left_open.expired());
  EXPECT_TRUE(closed_last.expired());
  run_posted_work();
  loop->close();
}

class SpokenForm final : public FormWindow {
 public:
  explicit SpokenForm(Toolkit& toolkit) {
    FormStyle style;
    style.width = 400;
    style.height = 300;
    create_form(toolkit, L"SkyloomSpokenForm", "Spoken test", style);
    add_label(root(), "Enter your pairing code:", view::DEFAULT_FONT, view::TEXT, view::BG);
    add_entry(root(), ES_AUTOHSCROLL, view::DEFAULT_FONT, 8, {});
    add_button(root(), "PAIR DEVICE", view::DEFAULT_FONT, view::ON_ACCENT, view::ACCENT, {}, {});
    add_check_box(root(), "Start with Windows", view::DEFAULT_FONT, view::TEXT, view::BG);
    add_canvas(root(), 40, 20, view::PANEL, {}).spoken =
        "Touchdown -190 fpm; descent from -700 fpm";
    relayout();
  }
};

TEST(ScreenReader, EveryControlHasItsRoleNameAndState) {
  if (!skyloom_test::desktop_available()) GTEST_SKIP() << skyloom_test::NO_DESKTOP;
  auto loop = UiLoop::create();
  Toolkit toolkit(loop);
  {
    SpokenForm form(toolkit);
    ShowWindow(form.hwnd(), SW_SHOW);
    struct Expected {
      long role;
      std::wstring name;
    };
    // In creation order, as the window lists its children.
    const std::vector<Expected> expected = {
        {ROLE_SYSTEM_STATICTEXT, L"Enter your pairing code:"},
        {ROLE_SYSTEM_TEXT, L"Enter your pairing code:"},
        {ROLE_SYSTEM_PUSHBUTTON, L"PAIR DEVICE"},
        {ROLE_SYSTEM_CHECKBUTTON, L"Start with Windows"},
        {ROLE_SYSTEM_GRAPHIC, L"Touchdown -190 fpm; descent from -700 fpm"},
    };
    std::vector<HWND> children;
    for (HWND child = GetWindow(form.hwnd(), GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
      children.push_back(child);
    }
    ASSERT_EQ(children.size(), expected.size());
    SendMessageW(children[3], BM_SETCHECK, BST_CHECKED, 0);
    VARIANT self{};
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    for (std::size_t i = 0; i < children.size(); ++i) {
      SCOPED_TRACE(i);
      const auto said = FormWindow::announcement(children[i]);
      ASSERT_TRUE(said.has_value());
      // Read as a screen reader reads it: through the object the control hands out.
      IAccessible* object = corvane_skyloom::ui::announce(
          children[i], said->role, corvane_skyloom::platform::win32::widen(said->name));
      VARIANT role{};
      ASSERT_EQ(object->get_accRole(self, &role), S_OK);
      EXPECT_EQ(role.lVal, expected[i].role);
      BSTR name = nullptr;
      ASSERT_EQ(object->get_accName(self, &name), S_OK);
      EXPECT_EQ(std::wstring(name, SysStringLen(name)), expected[i].name);
      SysFreeString(name);
      VARIANT state{};
      ASSERT_EQ(object->get_accState(self, &state), S_OK);
      const bool takes_focus = expected[i].role == ROLE_SYSTEM_TEXT ||
                               expected[i].role == ROLE_SYSTEM_PUSHBUTTON ||
                               expected[i].role == ROLE_SYSTEM_CHECKBUTTON;
      EXPECT_EQ((state.lVal & STATE_SYSTEM_FOCUSABLE) != 0, takes_focus);
      EXPECT_EQ((state.lVal & STATE_SYSTEM_CHECKED) != 0,
                expected[i].role == ROLE_SYSTEM_CHECKBUTTON);
      BSTR action = nullptr;
      object->get_accDefaultAction(self, &action);
      if (expected[i].role == ROLE_SYSTEM_PUSHBUTTON) {
        EXPECT_EQ(std::wstring(action, SysStringLen(action)), L"Press");
      }
      SysFreeString(action);
      object->Release();
    }
    // Another window's control tells nothing of its own.
    EXPECT_FALSE(FormWindow::announcement(GetDesktopWindow()).has_value());
  }
  loop->close();
}
