// A tiny layout for windows built in code: boxes stacked top to bottom (columns) or placed side by
// side (rows), each with margins kept around it and padding kept inside it, in 96-DPI units that
// are scaled to the window's DPI with rounding integer math. Leaves report their natural size in
// pixels through a measure function (text is measured by the caller); the layout only places. A
// row's children share its width in the order they were added, each measured with what those
// before it left, so a text in a row wraps where it will be placed.
//
//   layout::Box column = layout::Box::column();
//   column.add(layout::Box::leaf(measure_title)).margin = {22, 22, 20, 8};
//   layout::arrange(column, {0, 0, width, height}, dpi);   // every box's `rect` is set
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace corvane_skyloom::layout {

inline constexpr int BASE_DPI = 96;

// `value` 96-DPI units in pixels at `dpi`, rounded half away from zero (as MulDiv does).
int scale(int value, int dpi);

struct Margins {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  bool operator==(const Margins&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

class Box {
 public:
  enum class Kind { Column, Row, Leaf };
  // Where a row places a child: from its left end, or from its right end.
  enum class Side { Start, End };
  // A leaf's natural size in pixels when it may be at most `max_width` pixels wide.
  using Measure = std::function<Size(int max_width)>;

  static Box column() { return Box(Kind::Column); }
  static Box row() { return Box(Kind::Row); }
  static Box leaf(Measure measure) {
    Box box(Kind::Leaf);
    box.measure = std::move(measure);
    return box;
  }

  // Adds a child after the others and returns it (stable while the box lives).
  Box& add(Box child);

  Kind kind() const { return kind_; }
  const std::vector<std::unique_ptr<Box>>& children() const { return children_; }

  // Space the parent keeps around this box, in 96-DPI units.
  Margins margin;
  // Space kept inside this box around its children, in 96-DPI units (a card's border and inner
  // space).
  Margins padding;
  // In a column: takes the column's full width (else keeps its natural width, at the left).
  bool stretch = false;
  // In a column: takes the extra height, shared with the other growing boxes.
  bool grow = false;
  Side side = Side::Start;
  bool visible = true;
  Measure measure;
  // Set by arrange(): where the box is, in pixels; the margins are outside it.
  Rect rect;

 private:
  explicit Box(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::vector<std::unique_ptr<Box>> children_;
};

// The size the box wants, margins excluded, when it may be at most `max_width` pixels wide.
// Hidden boxes want nothing.
Size natural_size(const Box& box, int max_width, int dpi);

// Places `box` in `area` (its margins are kept inside `area`) and every visible box below it.
// Children that do not fit are placed all the same and reach past the area; hidden ones get an
// empty rectangle.
void arrange(Box& box, Rect area, int dpi);

// A view taller than its window scrolls: `offset` pixels of it are above the window's top.
//
//   offset = layout::clamp_scroll(offset, content_height, window_height);
//   offset = layout::scroll_to_show(offset, window_height, content_height, focused.y,
//   focused.height);
//
// The offset kept between 0 and the content's height less the page's (0 when all of it fits).
int clamp_scroll(int offset, int content, int page);
// The offset, moved as little as possible, that shows the rectangle from `top` (in the content,
// from its top) `height` pixels down whole; one taller than the page shows its top.
int scroll_to_show(int offset, int page, int content, int top, int height);

// A window's size kept within `limit` (its monitor's work area): a window, and the least size the
// user may drag it to, never reach past the screen.
Size fit_within(Size wanted, Size limit);
// `window` made to fit `area` (fit_within) and moved, as little as possible, inside it.
Rect keep_inside(Rect window, Rect area);

// The order in which a reader meets `rects`, as indexes into it: line by line from the top, where
// rectangles that share some height share a line, and from the left within a line. Keyboard focus
// moves in this order.
std::vector<std::size_t> reading_order(const std::vector<Rect>& rects);

}  // namespace corvane_skyloom::layout
