#pragma once
// Entry points of the native audio service that the bridge router calls. The audio service
// lives in its own library, which the shell links only when it is built, so the router reaches
// it through this table; start-up fills it in. An empty entry does nothing.
#include <functional>
#include <string_view>

#include "common/url.hpp"
#include "platform/app.hpp"

namespace vexo::shell {

struct BridgeActions {
  // "tts-play": the whole parsed bridge request.
  std::function<void(const platform::App&, const Url&)> tts_play;
  // "tts-stop".
  std::function<void(const platform::App&)> tts_stop;
  // "audio-devices", "audio-status", "audio-set-device": the request and the action text.
  std::function<void(const platform::App&, const Url&, std::string_view)> audio_action;
};

void set_bridge_actions(BridgeActions actions);
BridgeActions bridge_actions();

}  // namespace vexo::shell
