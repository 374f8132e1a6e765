#include "shell/multi_chat.hpp"

// The windows themselves are not built yet: every entry point does nothing.
namespace vexo::shell {

std::optional<Url> multi_chat_url(const Url&) { return std::nullopt; }
std::optional<Url> multi_chat_overlay_url(const Url&) { return std::nullopt; }
void open_multi_chat_window(platform::App, Url) {}
void open_multi_chat_overlay_window(platform::App, Url) {}
void apply_overlay_prefs(const platform::App&, const Url&) {}

}  // namespace vexo::shell
