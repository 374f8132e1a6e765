#pragma once
// The product's mark ("VC" on a dark rounded square with a violet-to-blue glow), drawn in code
// so no image file has to travel with the program.
#include <cstdint>
#include <vector>

namespace vexo::context {

// Rows from the top, four bytes per pixel: red, green, blue, alpha (not premultiplied).
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// The icon of every window built without one of its own: 16 x 16.
const RgbaImage& default_window_icon();
// The tray icon: 32 x 32.
const RgbaImage& tray_icon_rgba();

// The mark at any size (at least 8 pixels).
RgbaImage render_mark(uint32_t size);

}  // namespace vexo::context
