/*
 * Serves the page's audio-device requests, which arrive as bridge URLs. Each action is answered
 * with a result that carries the current device list and the saved choice, turned into JSON and
 * evaluated as a script call in the main window. Set-device checks the chosen id against a fresh
 * device list. It then bumps the playback generation and stops the playing clip before saving.
 * Every path ends in one report, except when the controller is missing or the report itself cannot
 * be delivered.
 */
#include "native_tts/audio_actions.hpp"

#include <algorithm>
#include "common/fill.hpp"
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "native_tts/tts_playback.hpp"

namespace vexo::native_tts {
namespace {

// Builds an answer with no devices and no selection, for paths where the list cannot be gathered;
// the page still gets back its request id and the action word it sent.
AudioResult failure_answer(const std::string& request_id, std::string_view action, std::string detail) {
  AudioResult r;
  r.requestId = request_id;
  r.action = std::string(action);
  r.ok = false;
  r.detail = std::move(detail);
  return r;
}

}  // namespace

// Accepts 1 to 96 characters drawn from digits, ASCII letters and the four marks . _ : -; "req:7"
// passes, while "" and "a b" fail.
bool is_valid_audio_request_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

std::expected<std::string, std::string> audio_result_json(const AudioResult& r) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& d : r.devices) {
    nlohmann::ordered_json e;
    e["id"] = d.id;
    e["name"] = d.name;
    e["isDefault"] = d.isDefault;
    e["isSelected"] = d.isSelected;
    devices.push_back(std::move(e));
  }
  nlohmann::ordered_json j;
  j["requestId"] = r.requestId;
  j["action"] = r.action;
  j["ok"] = r.ok;
  j["detail"] = r.detail;
  j["devices"] = std::move(devices);
  j["selectedDeviceId"] = r.selectedDeviceId;
  j["selectedDeviceName"] = r.selectedDeviceName;
  // dump throws on strings that are not valid UTF-8, such as a device name from the system, so the
  // error is returned instead of escaping.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The JSON becomes the call's argument, and the && turns the script into a no-op when the page has
// not installed its handler.
std::string audio_result_script(std::string_view json) {
  return fill("window.__VEXO_NATIVE_AUDIO_RESULT__ && window.__VEXO_NATIVE_AUDIO_RESULT__({});", json);
}

std::expected<AudioResult, std::string> build_audio_result(NativeTtsController& controller, std::string_view word,
                                                           const std::string& request_id, bool ok,
                                                           const std::string& detail) {
  // The saved id is copied out under the settings lock, so the device query below runs without
  // holding it.
  std::optional<std::string> saved;
  if (!controller.audio_settings->read([&](const NativeAudioSettings& s) { saved = read_saved_device_id(s); }))
    return std::unexpected(std::string("Nie można odczytać urządzenia audio"));
  auto devices = list_output_devices(*controller.audio, saved);
  if (!devices) return std::unexpected(devices.error());
  AudioResult r;
  r.requestId = request_id;
  r.action = std::string(word);
  r.ok = ok;
  r.detail = detail;
  r.selectedDeviceId = saved.value_or("");
  // selectedDeviceName stays empty when the saved device is no longer listed, while
  // selectedDeviceId still reports the saved id.
  if (saved) {
    auto it = std::find_if(devices->begin(), devices->end(), [&](const AudioDeviceEntry& e) { return e.id == *saved; });
    if (it != devices->end()) r.selectedDeviceName = it->name;
  }
  r.devices = std::move(*devices);
  return r;
}

void report_audio_result(const platform::App& app, const AudioResult& result) {
  // A missing main window, a JSON failure or a failed eval drops the answer; only the eval failure
  // is logged.
  auto window = app.get_window("main");
  if (!window) return;
  auto json = audio_result_json(result);
  if (!json) return;
  if (auto r = window->eval(audio_result_script(*json)); !r)
    write_log("WARN", "Native audio: nie przekazano wyniku do panelu: " + r.error());
}

void handle_audio_action(const platform::App& app, const Url& bridge_request, std::string_view action) {
  const std::string request_id = query_param(bridge_request, "request_id").value_or("");
  // An invalid id is still echoed, exactly as given, in the failure answer.
  if (!is_valid_audio_request_id(request_id)) {
    report_audio_result(app, failure_answer(request_id, action, "Nieprawidłowy request_id"));
    return;
  }
  auto controller = app.state<NativeTtsController>();
  if (!controller) return;

  std::expected<AudioResult, std::string> answer;
  if (action == "audio-devices") {
    answer = build_audio_result(*controller, "devices", request_id, true, "");
  } else if (action == "audio-status") {
    answer = build_audio_result(*controller, "status", request_id, true, "");
  } else if (action == "audio-set-device") {
    // A device_id that is empty after trimming means going back to the system default, and it
    // skips the availability check.
    std::string chosen(trim_unicode(query_param(bridge_request, "device_id").value_or("")));
    if (!chosen.empty()) {
      auto devices = list_output_devices(*controller->audio, chosen);
      if (!devices) {
        report_audio_result(app, failure_answer(request_id, action, devices.error()));
        return;
      }
      bool listed = std::any_of(devices->begin(), devices->end(),
                                [&](const AudioDeviceEntry& e) { return e.id == chosen; });
      if (!listed) {
        // Answers with ok false and the refreshed list, and leaves the saved choice unchanged.
        answer = build_audio_result(*controller, "set-device", request_id, false,
                                    "Wybrane urządzenie nie jest już dostępne.");
        if (!answer) answer = failure_answer(request_id, action, answer.error());
        report_audio_result(app, *answer);
        return;
      }
    }
    // Every accepted choice ends the clip that plays, so the next one opens the new device.
    controller->playback_generation->fetch_add(1);
    stop_current_playback(*controller->current_playback, app);
    write_log("INFO", "Native TTS: zatrzymano bieżące audio");
    if (auto saved = save_native_audio_settings(*controller, chosen.empty() ? std::nullopt
                                                                             : std::optional<std::string>(chosen));
        !saved) {
      report_audio_result(app, failure_answer(request_id, action, saved.error()));
      return;
    }
    if (chosen.empty())
      write_log("INFO", "Native TTS: ustawiono domyślne urządzenie audio");
    else
      write_log("INFO", "Native TTS: zmieniono urządzenie audio id=" + chosen);
    answer = build_audio_result(*controller, "set-device", request_id, true, "");
  } else {
    answer = std::unexpected(std::string("Nieznana akcja urządzenia audio"));
  }
  if (!answer) answer = failure_answer(request_id, action, answer.error());
  report_audio_result(app, *answer);
}

}  // namespace vexo::native_tts
