// The tray icon's image: an arrowhead in the accent colour pointing up, with a notch in its base,
// on a tile of the window background with rounded, transparent corners. Drawn at any size with the
// shape of the 64 by 64 original scaled, so the icon stays crisp at every DPI.
#pragma once

#include <cstdint>

#include "corvane_skyloom/platform/tray_icon.h"

namespace corvane_skyloom::tray_image {

inline constexpr int SIZE = 64;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba BACKGROUND{0x05, 0x08, 0x0f, 0xff};  // BG "#05080f"
inline constexpr Rgba ARROW{0x38, 0xbd, 0xf8, 0xff};       // ACCENT "#38bdf8"

// The arrowhead's corners on the 64 by 64 original, in order, in pixels from the top-left.
inline constexpr double ARROW_POINTS[4][2] = {{32, 8}, {56, 46}, {32, 36}, {8, 46}};
// The radius of the tile's corners on the original.
inline constexpr double CORNER_RADIUS = 12;

// The image at `pixels` by `pixels` (at least 1), edges smoothed by 8 by 8 samples a pixel.
platform::RgbaImage draw(int pixels = SIZE);

// The pixel at column x, row y.
Rgba pixel(const platform::RgbaImage& image, int x, int y);

}  // namespace corvane_skyloom::tray_image
