/*
 * Declares the handlers for the bridge actions audio-devices, audio-status and audio-set-device.
 * It also declares the answer they send to the page, and the JSON and script forms that answer
 * takes on its way there.
 */
#pragma once
// The bridge actions audio-devices, audio-status and audio-set-device.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.hpp"
#include "native_tts/controller.hpp"
#include "platform/app.hpp"

namespace vexo::native_tts {

// The answer to one device request, as the page receives it.
struct AudioResult {
  // The id the page sent, echoed back so the page can match the answer to its request.
  std::string requestId;
  std::string action;
  bool ok = false;
  std::string detail;
  std::vector<AudioDeviceEntry> devices;
  // Empty when no device is saved; selectedDeviceName is also empty when the saved id is not among
  // the listed devices.
  std::string selectedDeviceId;
  std::string selectedDeviceName;
  bool operator==(const AudioResult&) const = default;
};

std::expected<std::string, std::string> audio_result_json(const AudioResult& result);
std::string audio_result_script(std::string_view json);

bool is_valid_audio_request_id(std::string_view id);

void handle_audio_action(const platform::App& app, const Url& bridge_request, std::string_view action);

// word becomes the action field of the answer: devices, status or set-device.
std::expected<AudioResult, std::string> build_audio_result(NativeTtsController& controller, std::string_view word,
                                                           const std::string& request_id, bool ok,
                                                           const std::string& detail);
void report_audio_result(const platform::App& app, const AudioResult& result);

}  // namespace vexo::native_tts
