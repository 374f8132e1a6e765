#pragma once
// The page side of the bridge: the script injected at the start of every page in the main
// window and the multi-chat windows.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::shell {

inline constexpr std::chrono::milliseconds kNativeAudioTimeout{20000};
// The `shell` word of the page's desktop marker: the web-view framework underneath.
inline constexpr std::string_view kDesktopShellWord = "qt";

// The script, with the hosts of this build filled in. `audio_timeout` is how long a device
// request waits for the program's answer.
std::string bridge_script(std::chrono::milliseconds audio_timeout = kNativeAudioTimeout);

// Helpers for scripts made from templates.
// `text` as a JSON string literal (quotes, backslashes and control characters escaped; invalid
// UTF-8 replaced), safe to place in a script as data.
std::string json_literal(std::string_view text);
// Replaces each "@NAME@" of the template by its value in one pass (inserted values are never
// searched again). An unknown name stays as it is.
std::string fill_template(std::string_view text,
                          const std::vector<std::pair<std::string_view, std::string>>& values);

}  // namespace vexo::shell
