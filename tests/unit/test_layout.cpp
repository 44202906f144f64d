// The stacked layout: DPI scaling, margins and padding, stretching, growing, rows packed from both
// ends, hidden boxes and wrapping leaves.
#include "corvane_skyloom/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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
  EXPECT_EQ(a.rect.height + b.rect.height + c.rect.height, 101);
  EXPECT_EQ(c.rect.y + c.rect.height, 101);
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
