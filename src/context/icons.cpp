/*
 * Draws the program's mark into an RGBA buffer with no image files. Each pixel is split into a 4 ×
 * 4 grid of sample points, and only the samples inside the rounded square count. Each of those is
 * coloured white on the letters or by two radial glows over a dark base. The pixel's colour is the
 * mean over the covered samples, and its alpha is the covered fraction, which gives smooth edges.
 * The 16- and 32-pixel versions are rendered once on first use and cached in function-local
 * statics.
 */
#include "context/icons.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vexo::context {

namespace {

struct Colour {
  double r = 0, g = 0, b = 0;
};

constexpr int kSamples = 4;          // per axis, for smooth edges at 16 pixels
constexpr double kCornerRadius = 0.25;
constexpr double kStrokeHalfWidth = 0.066;

// Inside the rounded square that fills the unit square.
bool inside_rounded_square(double x, double y) {
  const double r = kCornerRadius;
  // Clamps the point into the inner square; the point is inside when it lies within r of that
  // clamped point. For (0.05, 0.05): the clamped point is (0.25, 0.25), d² = 0.08 > 0.0625, so it
  // is outside.
  const double cx = std::clamp(x, r, 1.0 - r);
  const double cy = std::clamp(y, r, 1.0 - r);
  const double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= r * r;
}

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  const double vx = bx - ax, vy = by - ay;
  // The projection parameter is clamped to [0, 1], so distances past either end are measured to
  // the nearer endpoint.
  const double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  const double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

// "V" as two strokes and "C" as an arc opening to the right.
bool on_letters(double x, double y) {
  if (distance_to_segment(x, y, 0.13, 0.30, 0.285, 0.70) <= kStrokeHalfWidth ||
      distance_to_segment(x, y, 0.285, 0.70, 0.44, 0.30) <= kStrokeHalfWidth) {
    return true;
  }
  const double cx = 0.705, cy = 0.50, radius = 0.175;
  const double dx = x - cx, dy = y - cy;
  // Uses -dy because rows grow downward, which makes angles increase upward as on a maths plot.
  const double angle = std::atan2(-dy, dx);  // 0 to the right, counter-clockwise
  const double gap = std::numbers::pi / 4;   // opening of 90 degrees
  // Points outside the 90-degree gap are on the arc when they lie within the stroke half-width of
  // the circle.
  if (std::abs(angle) >= gap) {
    return std::abs(std::sqrt(dx * dx + dy * dy) - radius) <= kStrokeHalfWidth;
  }
  // Round ends of the arc.
  for (double end : {gap, -gap}) {
    // The arc's endpoints at ±45°; -sin again converts back to downward y.
    const double ex = cx + radius * std::cos(end), ey = cy - radius * std::sin(end);
    if (std::hypot(x - ex, y - ey) <= kStrokeHalfWidth) return true;
  }
  return false;
}

double glow(double x, double y, double gx, double gy, double reach) {
  const double d = std::hypot(x - gx, y - gy) / reach;
  // Falls off quadratically, from 1 at the centre to 0 at `reach` and beyond.
  return d >= 1 ? 0 : (1 - d) * (1 - d);
}

Colour colour_at(double x, double y) {
  if (on_letters(x, y)) return {248, 250, 252};
  const Colour base{10, 14, 30};
  const Colour violet{139, 92, 246};
  const Colour blue{37, 99, 235};
  // At (0.12, 0.10), v = 0.75 and the blue glow is zero, since the distance is about 1.17 > 1. Red
  // is then 10 + 129 × 0.75 = 106.75.
  const double v = 0.75 * glow(x, y, 0.12, 0.10, 1.0);
  const double b = 0.70 * glow(x, y, 0.92, 0.95, 1.0);
  auto mix = [&](double c0, double c1, double c2) { return std::min(255.0, c0 + (c1 - c0) * v + (c2 - c0) * b); };
  return {mix(base.r, violet.r, blue.r), mix(base.g, violet.g, blue.g), mix(base.b, violet.b, blue.b)};
}

uint8_t to_byte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

RgbaImage render_mark(uint32_t size) {
  // Sizes below 8 are raised to 8.
  size = std::max<uint32_t>(size, 8);
  RgbaImage image{size, size, std::vector<uint8_t>(std::size_t{size} * size * 4, 0)};
  const double step = 1.0 / (size * kSamples);
  for (uint32_t row = 0; row < size; ++row) {
    for (uint32_t col = 0; col < size; ++col) {
      Colour sum;
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Sample centres. At size 16 the step is 1/64, so pixel column 0 samples x = 0.5/64,
          // 1.5/64, and so on.
          const double x = (col * kSamples + sx + 0.5) * step;
          const double y = (row * kSamples + sy + 0.5) * step;
          if (!inside_rounded_square(x, y)) continue;
          const Colour c = colour_at(x, y);
          sum.r += c.r, sum.g += c.g, sum.b += c.b;
          ++covered;
        }
      }
      // A pixel with no covered sample keeps the zero-filled RGBA from the vector.
      if (covered == 0) continue;  // fully transparent, colour zero
      uint8_t* px = &image.rgba[(std::size_t{row} * size + col) * 4];
      px[0] = to_byte(sum.r / covered);
      px[1] = to_byte(sum.g / covered);
      px[2] = to_byte(sum.b / covered);
      // Twelve of sixteen samples covered gives 255 × 12 / 16 = 191.25, which rounds to 191. The
      // colour is a mean over covered samples only, so it is not premultiplied.
      px[3] = to_byte(255.0 * covered / (kSamples * kSamples));
    }
  }
  return image;
}

const RgbaImage& default_window_icon() {
  static const RgbaImage icon = render_mark(16);
  return icon;
}

const RgbaImage& tray_icon_rgba() {
  static const RgbaImage icon = render_mark(32);
  return icon;
}

}  // namespace vexo::context
