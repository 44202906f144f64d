// The stacked layout: DPI scaling, margins and padding, stretching, growing, rows packed from both
// ends and measuring a wrapping child with the width left to it, hidden boxes and wrapping leaves.
#include "corvane_skyloom/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace corvane_skyloom::layout {
// Failures name the rectangle, not its bytes.
void PrintTo(const Rect& rect, std::ostream* out) {
  *out << "{x " << rect.x << ", y " << rect.y << ", " << rect.width << " x " << rect.height << "}";
}
}  // namespace corvane_skyloom::layout

namespace {

namespace layout = corvane_skyloom::layout;
using layout::Box;
using layout::Rect;
using layout::Size;

Box fixed(int width, int height) {
  return Box::leaf([width, height](int) { return Size{width, height}; });
}

// A text of `length` pixels on one line that wraps into lines of `line` pixels when narrower.
Box wrapping(int length, int line) {
  return Box::leaf([length, line](int max_width) {
    if (max_width <= 0 || length <= max_width) return Size{length, line};
    const int lines = (length + max_width - 1) / max_width;
    return Size{max_width, lines * line};
  });
}

TEST(Scale, RoundsLikeMulDiv) {
  struct Case {
    int value;
    int dpi;
    int expected;
  };
  const std::vector<Case> cases = {
      {22, 96, 22}, {22, 144, 33}, {22, 192, 44},  {7, 144, 11}, {1, 144, 2},
      {1, 120, 1},  {3, 120, 4},   {-7, 144, -11}, {0, 192, 0},  {620, 168, 1085},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " at " << c.dpi);
    EXPECT_EQ(layout::scale(c.value, c.dpi), c.expected);
  }
}

TEST(Column, MarginsPaddingStretchAndGrow) {
  for (const int dpi : {96, 144, 192}) {
    SCOPED_TRACE(dpi);
    const auto s = [dpi](int v) { return layout::scale(v, dpi); };
    Box root = Box::column();
    Box& header = root.add(fixed(100, 30));
    header.margin = {22, 22, 20, 8};
    header.stretch = true;
    Box& body = root.add(Box::column());
    body.margin = {22, 22, 8, 8};
    body.grow = true;
    body.stretch = true;
    Box& card = body.add(Box::column());
    card.padding = {1, 1, 1, 1};
    card.stretch = true;
    Box& inside = card.add(fixed(50, 20));
    inside.margin = {14, 14, 11, 2};
    Box& footer = root.add(fixed(80, 16));
    footer.margin = {22, 22, 0, 14};

    layout::arrange(root, {0, 0, s(620), s(680)}, dpi);

    EXPECT_EQ(header.rect, (Rect{s(22), s(20), s(620) - 2 * s(22), 30}));
    const int body_top = s(20) + 30 + s(8) + s(8);
    const int footer_outer = 16 + s(14);
    EXPECT_EQ(body.rect.y, body_top);
    EXPECT_EQ(body.rect.height, s(680) - body_top - s(8) - footer_outer)
        << "the body takes all the extra height";
    EXPECT_EQ(footer.rect, (Rect{s(22), s(680) - s(14) - 16, 80, 16}))
        << "the footer sits at the bottom, at its natural width";
    EXPECT_EQ(card.rect.width, body.rect.width);
    EXPECT_EQ(card.rect.height, s(1) + s(11) + 20 + s(2) + s(1));
    EXPECT_EQ(inside.rect, (Rect{card.rect.x + s(1) + s(14), card.rect.y + s(1) + s(11), 50, 20}));
  }
}

TEST(Column, HiddenBoxesTakeNoRoomAndComeBack) {
  Box root = Box::column();
  Box& first = root.add(fixed(10, 10));
  Box& hidden = root.add(fixed(10, 40));
  hidden.margin = {0, 0, 6, 0};
  Box& last = root.add(fixed(10, 10));
  hidden.visible = false;
  layout::arrange(root, {0, 0, 100, 100}, 96);
  EXPECT_EQ(hidden.rect, Rect{});
  EXPECT_EQ(last.rect.y, first.rect.y + 10);
  EXPECT_EQ(layout::natural_size(root, 100, 96), (Size{10, 20}));

  hidden.visible = true;
  layout::arrange(root, {0, 0, 100, 100}, 96);
  EXPECT_EQ(hidden.rect, (Rect{0, 16, 10, 40}));
  EXPECT_EQ(last.rect.y, 56);
}

TEST(Column, GrowingBoxesShareTheExtraHeightExactly) {
  Box root = Box::column();
  Box& a = root.add(fixed(10, 10));
  Box& b = root.add(fixed(10, 10));
  Box& c = root.add(fixed(10, 10));
  a.grow = b.grow = c.grow = true;
  layout::arrange(root, {0, 0, 10, 101}, 96);
  // 71 spare pixels: the odd one goes to the later boxes, none is lost or given twice.
  EXPECT_EQ(a.rect, (Rect{0, 0, 10, 10 + 23}));
  EXPECT_EQ(b.rect, (Rect{0, 33, 10, 10 + 24}));
  EXPECT_EQ(c.rect, (Rect{0, 67, 10, 10 + 24}));
}

TEST(Column, OverflowKeepsNaturalHeights) {
  Box root = Box::column();
  Box& a = root.add(fixed(10, 60));
  a.grow = true;
  Box& b = root.add(fixed(10, 60));
  layout::arrange(root, {0, 0, 10, 100}, 96);
  EXPECT_EQ(a.rect.height, 60);
  EXPECT_EQ(b.rect, (Rect{0, 60, 10, 60}));
}

TEST(Row, PacksFromBothEndsAndCentresVertically) {
  for (const int dpi : {96, 192}) {
    SCOPED_TRACE(dpi);
    const auto s = [dpi](int v) { return layout::scale(v, dpi); };
    Box row = Box::row();
    Box& label = row.add(fixed(120, 12));
    Box& open = row.add(fixed(90, 24));
    open.side = Box::Side::End;
    Box& diagnostics = row.add(fixed(80, 24));
    diagnostics.side = Box::Side::End;
    diagnostics.margin = {8, 8, 0, 0};

    EXPECT_EQ(layout::natural_size(row, 1000, dpi), (Size{120 + 90 + 80 + 2 * s(8), 24}));
    layout::arrange(row, {10, 5, 500, 24}, dpi);
    EXPECT_EQ(label.rect, (Rect{10, 5 + 6, 120, 12}));
    EXPECT_EQ(open.rect, (Rect{10 + 500 - 90, 5, 90, 24}));
    EXPECT_EQ(diagnostics.rect, (Rect{10 + 500 - 90 - s(8) - 80, 5, 80, 24}));
  }
}

// A card's line: a label column of fixed width, then a value from the service (a long route or
// aircraft name) that wraps in what the label and any button packed from the right end leave.
TEST(Row, WrappingValueIsMeasuredWithTheWidthItGets) {
  struct Case {
    const char* name;
    int width;
    int dpi;
    bool button;
    Rect value;
    int row_height;
  };
  const std::vector<Case> cases = {
      {"wide: one line", 500, 96, false, {128, 0, 300, 15}, 15},
      {"narrow: three lines in 122 pixels", 250, 96, false, {128, 0, 122, 45}, 45},
      {"just wide enough for one line", 428, 96, false, {128, 0, 300, 15}, 15},
      {"one pixel less: two lines", 427, 96, false, {128, 0, 299, 30}, 30},
      {"a button on the right leaves 62 pixels: five lines", 250, 96, true, {128, 0, 62, 75}, 75},
      {"at 200 %: the margin scales, the label does not", 250, 192, false, {136, 0, 114, 45}, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box card = Box::column();
    Box& line = card.add(Box::row());
    line.stretch = true;
    Box& label = line.add(fixed(120, 12));
    if (c.button) line.add(fixed(60, 24)).side = Box::Side::End;
    Box& value = line.add(wrapping(300, 15));
    value.margin = {8, 0, 0, 0};

    layout::arrange(card, {0, 0, c.width, 400}, c.dpi);

    EXPECT_EQ(line.rect, (Rect{0, 0, c.width, c.row_height}));
    EXPECT_EQ(value.rect, c.value);
    EXPECT_LE(value.rect.x + value.rect.width, line.rect.x + line.rect.width)
        << "the value stays inside its row";
    EXPECT_EQ(label.rect, (Rect{0, (c.row_height - 12) / 2, 120, 12}));
  }
}

TEST(Leaf, WrapsToTheWidthItIsGiven) {
  Box root = Box::column();
  root.padding = {10, 10, 0, 0};
  Box& text = root.add(wrapping(300, 15));
  text.margin = {5, 5, 0, 0};
  layout::arrange(root, {0, 0, 150, 200}, 96);
  // 150 - 20 padding - 10 margins = 120 pixels: three lines.
  EXPECT_EQ(text.rect, (Rect{15, 0, 120, 45}));
  EXPECT_EQ(layout::natural_size(root, 150, 96), (Size{150, 45}));
  EXPECT_EQ(layout::natural_size(root, 1000, 96), (Size{330, 15}));
}

TEST(ReadingOrder, LinesFromTheTopThenLeftToRight) {
  using layout::Rect;
  struct Case {
    const char* name;
    std::vector<Rect> rects;
    std::vector<std::size_t> order;
  };
  const std::vector<Case> cases = {
      {"a column", {{0, 0, 10, 10}, {0, 20, 10, 10}, {0, 40, 10, 10}}, {0, 1, 2}},
      // A footer packed from its right end: created right to left, read left to right.
      {"a row packed from the right", {{200, 5, 50, 20}, {140, 5, 50, 20}}, {1, 0}},
      // Centred in their row, buttons of different heights still share the line.
      {"one line, different heights",
       {{100, 10, 40, 30}, {0, 14, 80, 22}, {0, 60, 10, 10}},
       {1, 0, 2}},
      {"touching edges start a new line", {{50, 0, 10, 10}, {0, 10, 10, 10}}, {0, 1}},
      {"hidden (empty) rectangles come first and keep their order",
       {{0, 50, 10, 10}, {}, {}},
       {1, 2, 0}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout::reading_order(c.rects), c.order);
  }
}

}  // namespace

TEST(Scrolling, OffsetsStayInsideTheContent) {
  struct Case {
    int offset, content, page, expected;
  };
  const Case cases[] = {
      {0, 500, 800, 0},                              // everything fits: never scrolled
      {120, 500, 800, 0},                            // fits after a resize: back to the top
      {-5, 1000, 400, 0},                            // never above the top
      {250, 1000, 400, 250}, {900, 1000, 400, 600},  // never past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(layout::clamp_scroll(c.offset, c.content, c.page), c.expected);
  }
}

TEST(Scrolling, FocusedControlIsBroughtIntoView) {
  struct Case {
    const char* what;
    int offset, top, height, expected;
  };
  // A page 300 pixels tall over content 1000 pixels tall.
  const Case cases[] = {
      {"already shown: no move", 100, 150, 40, 100},
      {"below: its bottom at the page's bottom", 0, 500, 40, 240},
      {"above: its top at the page's top", 400, 120, 40, 120},
      {"taller than the page: its top", 0, 600, 350, 600},
      {"at the very end: the end", 0, 980, 20, 700},
      {"partly above", 200, 180, 40, 180},
      {"partly below", 200, 480, 40, 220},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(layout::scroll_to_show(c.offset, 300, 1000, c.top, c.height), c.expected);
  }
}

TEST(Scrolling, WindowsFitTheWorkArea) {
  // 620x680 units at 150 % is 930x1020 pixels: on a 1920x1080 screen with a 60-pixel taskbar
  // the height is cut to the work area; the width stays.
  EXPECT_EQ(layout::fit_within({930, 1020}, {1920, 1020 - 60}), (layout::Size{930, 960}));
  EXPECT_EQ(layout::fit_within({775, 850}, {1366, 718}), (layout::Size{775, 718}));
  EXPECT_EQ(layout::fit_within({620, 680}, {1280, 984}), (layout::Size{620, 680}));
  EXPECT_EQ(layout::fit_within({620, 680}, {-1, 0}), (layout::Size{0, 0}));
}

TEST(Scrolling, WindowsAreMovedInsideTheWorkArea) {
  const Rect work{0, 0, 1366, 718};
  // Opened where the system chose, its bottom below the taskbar: moved up, then cut to fit.
  EXPECT_EQ(layout::keep_inside({100, 80, 775, 850}, work), (Rect{100, 0, 775, 718}));
  EXPECT_EQ(layout::keep_inside({900, 300, 600, 500}, work), (Rect{766, 218, 600, 500}));
  EXPECT_EQ(layout::keep_inside({-40, -10, 600, 500}, work), (Rect{0, 0, 600, 500}));
  // A second monitor left of the first one.
  EXPECT_EQ(layout::keep_inside({-1800, 50, 930, 1020}, {-1920, 0, 1920, 1040}),
            (Rect{-1800, 20, 930, 1020}));
  EXPECT_EQ(layout::keep_inside({10, 10, 400, 300}, work), (Rect{10, 10, 400, 300}));
}
