/*
 * Sizes a tree of boxes and gives each a pixel rectangle, and holds the integer geometry for
 * scrolling, window bounds and reading order. Sizing climbs from the leaves: natural_size and
 * measure_children call each other down to the measure functions and add margins and padding on
 * the way back. Placing goes down from the root: place sets a rectangle, arrange_children cuts it
 * into slots and calls place for the next level. No size is cached, so one arrange can measure the
 * same leaf several times. Rectangles go stale when margins, visibility, text or DPI change, until
 * arrange runs again.
 */
#include "corvane_skyloom/layout.h"

#include <algorithm>
#include <cstdint>

namespace corvane_skyloom::layout {

namespace {

// Each side is rounded on its own before the sums: sides of 1 and 1 at 120 DPI give 1 + 1 = 2
// pixels, where scaling their sum would give 3.
struct Scaled {
  int left;
  int right;
  int top;
  int bottom;
  int across() const { return left + right; }
  int down() const { return top + bottom; }
};

Scaled scaled(const Margins& m, int dpi) {
  return {scale(m.left, dpi), scale(m.right, dpi), scale(m.top, dpi), scale(m.bottom, dpi)};
}

// Declared ahead because place and arrange_children call each other, once per level of the tree.
void arrange_children(Box& box, int dpi);

// The size of each visible child, margins included, in order, when the box's inside is
// `inner_width` pixels wide. A row's children share its width: each may take only what those
// before it left, so that a wrapping child is measured with the width it will be given. Sizing a
// box and placing its children both measure through here, so they cannot disagree.
std::vector<Size> measure_children(const Box& box, int inner_width, int dpi) {
  std::vector<Size> sizes;
  int remaining = inner_width;
  for (const auto& child : box.children()) {
    if (!child->visible) continue;
    const Scaled m = scaled(child->margin, dpi);
    const int available = box.kind() == Box::Kind::Row ? remaining : inner_width;
    const Size natural = natural_size(*child, std::max(0, available - m.across()), dpi);
    sizes.push_back({natural.width + m.across(), natural.height + m.down()});
    // With 100 pixels inside, a first child 70 wide leaves 30 for the second to be measured with.
    if (box.kind() == Box::Kind::Row) remaining = std::max(0, remaining - sizes.back().width);
  }
  return sizes;
}

// Gives `box` the slot (its margins inside the slot) and places its children.
void place(Box& box, Rect slot, int dpi) {
  const Scaled m = scaled(box.margin, dpi);
  box.rect = {slot.x + m.left, slot.y + m.top, std::max(0, slot.width - m.across()),
              std::max(0, slot.height - m.down())};
  arrange_children(box, dpi);
}

// Clears visible descendants too, so no rectangle from an earlier arrange survives under a hidden
// box.
void hide_all(Box& box) {
  box.rect = {};
  for (const auto& child : box.children())
    hide_all(*child);
}

void arrange_children(Box& box, int dpi) {
  if (box.kind() == Box::Kind::Leaf) return;
  const Scaled pad = scaled(box.padding, dpi);
  const Rect inner{box.rect.x + pad.left, box.rect.y + pad.top,
                   std::max(0, box.rect.width - pad.across()),
                   std::max(0, box.rect.height - pad.down())};

  struct Slot {
    Box* child;
    Size outer;
  };
  const std::vector<Size> sizes = measure_children(box, inner.width, dpi);
  std::vector<Slot> slots;
  for (const auto& child : box.children()) {
    if (!child->visible) {
      hide_all(*child);
      continue;
    }
    // sizes has entries for visible children only, so the count of slots so far is this child's
    // index in it.
    slots.push_back({child.get(), sizes[slots.size()]});
  }

  if (box.kind() == Box::Kind::Column) {
    int used = 0;
    int growing = 0;
    for (const Slot& slot : slots) {
      used += slot.outer.height;
      if (slot.child->grow) ++growing;
    }
    int extra = std::max(0, inner.height - used);
    int y = inner.y;
    for (const Slot& slot : slots) {
      int height = slot.outer.height;
      if (slot.child->grow && growing > 0) {
        // Dividing what is left by the growing boxes left hands out every pixel: 10 extra over
        // three boxes goes 3, 3, 4.
        const int share = extra / growing;
        height += share;
        extra -= share;
        --growing;
      }
      const int width = slot.child->stretch ? inner.width : std::min(slot.outer.width, inner.width);
      place(*slot.child, {inner.x, y, width, height}, dpi);
      y += height;
    }
    return;
  }

  // A row: children side by side from either end, each centred in the row's height.
  int start = inner.x;
  // End children are laid from the right edge inwards, so the first one added ends up rightmost.
  int end = inner.x + inner.width;
  for (const Slot& slot : slots) {
    const int height = std::min(slot.outer.height, inner.height);
    const int y = inner.y + (inner.height - height) / 2;
    if (slot.child->side == Box::Side::End) {
      end -= slot.outer.width;
      place(*slot.child, {end, y, slot.outer.width, height}, dpi);
    } else {
      place(*slot.child, {start, y, slot.outer.width, height}, dpi);
      start += slot.outer.width;
    }
  }
}

}  // namespace

// The product is 64-bit so that it cannot overflow, and a negative one is negated around the
// division, which truncates: 6 at 120 DPI is 7.5 and gives 8, and -6 gives -8.
int scale(int value, int dpi) {
  const std::int64_t product = static_cast<std::int64_t>(value) * dpi;
  const std::int64_t half = BASE_DPI / 2;
  const std::int64_t rounded =
      product >= 0 ? (product + half) / BASE_DPI : -((-product + half) / BASE_DPI);
  return static_cast<int>(rounded);
}

Box& Box::add(Box child) {
  children_.push_back(std::make_unique<Box>(std::move(child)));
  return *children_.back();
}

Size natural_size(const Box& box, int max_width, int dpi) {
  if (!box.visible) return {};
  const Scaled pad = scaled(box.padding, dpi);
  const int inner_max = std::max(0, max_width - pad.across());
  Size content;
  if (box.kind() == Box::Kind::Leaf) {
    // A leaf without a measure function has no content and comes out as its padding alone.
    if (box.measure) content = box.measure(inner_max);
  } else {
    for (const Size& outer : measure_children(box, inner_max, dpi)) {
      if (box.kind() == Box::Kind::Column) {
        content.width = std::max(content.width, outer.width);
        content.height += outer.height;
      } else {
        content.width += outer.width;
        content.height = std::max(content.height, outer.height);
      }
    }
  }
  return {content.width + pad.across(), content.height + pad.down()};
}

void arrange(Box& box, Rect area, int dpi) {
  if (!box.visible) {
    hide_all(box);
    return;
  }
  place(box, area, dpi);
}

int clamp_scroll(int offset, int content, int page) {
  return std::clamp(offset, 0, std::max(0, content - page));
}

// With a page of 100 at offset 50, a rectangle from 160 to 180 moves the offset to 80, and one
// starting at 30 moves it to 30.
int scroll_to_show(int offset, int page, int content, int top, int height) {
  if (top < offset || height > page) return clamp_scroll(top, content, page);
  if (top + height > offset + page) return clamp_scroll(top + height - page, content, page);
  return clamp_scroll(offset, content, page);
}

Size fit_within(Size wanted, Size limit) {
  return {std::min(wanted.width, std::max(0, limit.width)),
          std::min(wanted.height, std::max(0, limit.height))};
}

Rect keep_inside(Rect window, Rect area) {
  // Shrinking comes first, so that the clamps below get an upper bound no lower than the area's
  // origin.
  const Size size = fit_within({window.width, window.height}, {area.width, area.height});
  return {std::clamp(window.x, area.x, area.x + area.width - size.width),
          std::clamp(window.y, area.y, area.y + area.height - size.height), size.width,
          size.height};
}

std::vector<std::size_t> reading_order(const std::vector<Rect>& rects) {
  std::vector<std::size_t> order(rects.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rects[a].y < rects[b].y; });
  // Lines from the top: a rectangle starting above the bottom of the line so far joins it.
  std::vector<int> line(rects.size(), 0);
  int current = -1;
  int line_bottom = 0;
  for (const std::size_t i : order) {
    // Lines chain: spans 0-20, 10-30 and 25-35 form one line, though the first and last do not
    // overlap.
    if (current < 0 || rects[i].y >= line_bottom) {
      ++current;
      line_bottom = rects[i].y + rects[i].height;
    } else {
      line_bottom = std::max(line_bottom, rects[i].y + rects[i].height);
    }
    line[i] = current;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (line[a] != line[b]) return line[a] < line[b];
    return rects[a].x < rects[b].x;
  });
  return order;
}

}  // namespace corvane_skyloom::layout
