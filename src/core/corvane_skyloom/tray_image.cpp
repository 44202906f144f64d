/*
 * Rasterises the tray icon by supersampling: each pixel takes an 8 by 8 grid of points, maps them
 * to the 64-unit design and counts those in the rounded tile and those also in the arrow. The
 * arrow's share of the tile's samples sets the colour, and the tile's share of all samples sets
 * the alpha. Keeping the two ratios apart stops uncovered samples from tinting the corner pixels.
 */
#include "corvane_skyloom/tray_image.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace corvane_skyloom::tray_image {
namespace {

constexpr int kSamples = 8;

// Even-odd rule; the arrowhead is not convex (the notch).
bool in_arrow(double x, double y) {
  bool inside = false;
  for (int i = 0, j = 3; i < 4; j = i++) {
    const double xi = ARROW_POINTS[i][0], yi = ARROW_POINTS[i][1];
    const double xj = ARROW_POINTS[j][0], yj = ARROW_POINTS[j][1];
    // The first test holds only when the edge's ends lie on different sides of y, so yi and yj
    // differ and the division cannot be by zero.
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

// Measures the distance to the nearest point of the square inset by the radius: (1, 1) clamps to
// (12, 12), and 242 exceeds 144, so it is outside.
bool in_tile(double x, double y) {
  const double r = CORNER_RADIUS;
  const double cx = std::clamp(x, r, SIZE - r);
  const double cy = std::clamp(y, r, SIZE - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

std::uint8_t blend(std::uint8_t under, std::uint8_t over, double amount) {
  return static_cast<std::uint8_t>(std::lround(under + (over - under) * amount));
}

}  // namespace

platform::RgbaImage draw(int pixels) {
  if (pixels < 1 || pixels > 1024) throw std::invalid_argument("tray image size out of range");
  platform::RgbaImage image;
  image.width = image.height = pixels;
  image.pixels.resize(static_cast<std::size_t>(pixels) * pixels * 4);
  const double scale = static_cast<double>(SIZE) / pixels;
  for (int y = 0; y < pixels; ++y) {
    for (int x = 0; x < pixels; ++x) {
      int tile = 0, arrow = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double px = (x + (sx + 0.5) / kSamples) * scale;
          const double py = (y + (sy + 0.5) / kSamples) * scale;
          if (!in_tile(px, py)) continue;
          ++tile;
          if (in_arrow(px, py)) ++arrow;
        }
      }
      std::uint8_t* out = &image.pixels[(static_cast<std::size_t>(y) * pixels + x) * 4];
      // Colour among the covered samples; coverage of the tile as alpha.
      const double amount = tile == 0 ? 0.0 : static_cast<double>(arrow) / tile;
      out[0] = blend(BACKGROUND.r, ARROW.r, amount);
      out[1] = blend(BACKGROUND.g, ARROW.g, amount);
      out[2] = blend(BACKGROUND.b, ARROW.b, amount);
      // With 32 of the 64 samples covered this is 127.5, rounded to 128.
      out[3] = static_cast<std::uint8_t>(std::lround(255.0 * tile / (kSamples * kSamples)));
    }
  }
  return image;
}

Rgba pixel(const platform::RgbaImage& image, int x, int y) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
    throw std::out_of_range("pixel outside the image");
  }
  const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace corvane_skyloom::tray_image
