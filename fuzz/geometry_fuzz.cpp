// Saved window geometry (multi_chat_window.json and the overlay's): any file text is read or
// refused; what is read is finite and at least the window's minimum size, and the file the
// window then writes reads back to the same numbers.
#include <cmath>
#include <cstdint>

#include "fuzz_support.hpp"
#include "shell/multi_chat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::shell;
  using vexo::fuzz::check;
  if (size == 0) return 0;
  const GeometryFile& file = data[0] % 2 ? kOverlayGeometry : kMultiChatGeometry;
  auto g = parse_window_geometry(vexo::fuzz::text(data + 1, size - 1), file);
  if (!g) return 0;
  check(std::isfinite(g->x) && std::isfinite(g->y) && std::isfinite(g->w) && std::isfinite(g->h), "finite numbers");
  check(g->w >= file.min_width && g->h >= file.min_height, "at least the minimum size");
  if (std::fabs(g->x) > INT32_MAX || std::fabs(g->y) > INT32_MAX || g->w > UINT32_MAX || g->h > UINT32_MAX) return 0;
  const auto x = static_cast<std::int32_t>(g->x), y = static_cast<std::int32_t>(g->y);
  const auto w = static_cast<std::uint32_t>(g->w), h = static_cast<std::uint32_t>(g->h);
  auto again = parse_window_geometry(window_geometry_json(x, y, w, h), file);
  check(again && again->x == x && again->y == y && again->w == w && again->h == h, "a written file reads back");
  return 0;
}
