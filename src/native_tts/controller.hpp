#pragma once
// The native-audio controller: one per process, kept by the framework as managed state. It holds
// what every clip and every device request shares: the application handle, the download client,
// the settings file path, the playback generation, the slot of the clip that plays, and the saved
// device choice.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native_tts/http_client.hpp"
#include "native_tts/marked_lock.hpp"
#include "platform/app.hpp"
#include "platform/audio/audio_backend.hpp"

namespace vexo::native_tts {

namespace audio = vexo::platform::audio;

inline constexpr std::string_view kNativeAudioFileName = "native-audio.json";

// The contents of native-audio.json.
struct NativeAudioSettings {
  std::optional<std::string> outputDeviceId;  // none: the system's default device
  bool operator==(const NativeAudioSettings&) const = default;
};

// One output device as the page sees it.
struct AudioDeviceEntry {
  std::string id;
  std::string name;
  bool isDefault = false;
  bool isSelected = false;
  bool operator==(const AudioDeviceEntry&) const = default;
};

using PlaybackEntry = std::pair<std::uint64_t, std::shared_ptr<audio::PlaybackSink>>;
using CurrentPlaybackSlot = MarkedLock<std::optional<PlaybackEntry>>;
using AudioSettingsLock = MarkedLock<NativeAudioSettings>;

struct NativeTtsController {
  platform::App app;
  std::filesystem::path settings_path;
  std::shared_ptr<const TtsHttpClient> client;
  std::shared_ptr<std::atomic<std::uint64_t>> playback_generation;
  std::shared_ptr<CurrentPlaybackSlot> current_playback;
  std::shared_ptr<AudioSettingsLock> audio_settings;
  // The audio output library (SDL2 unless a test scripts one).
  std::shared_ptr<audio::AudioBackend> audio;
};

// What the program always runs with; tests shorten the time limit and script the audio.
struct NativeTtsOptions {
  std::chrono::milliseconds http_time_limit{15000};
  std::shared_ptr<audio::AudioBackend> audio;  // null: SDL2
};

std::expected<std::shared_ptr<NativeTtsController>, std::string> native_tts_controller_new(
    const platform::App& app, NativeTtsOptions options = {});

// 20 lower-case hex digits identifying a device by its trimmed, lower-cased label.
std::string output_device_id(std::string_view label);

// The label of the n-th device (from 1) whose name cannot be read.
std::string unnamed_device_label(std::size_t position);

// The output devices in display order: default first, then by lower-cased label.
std::expected<std::vector<AudioDeviceEntry>, std::string> list_output_devices(
    audio::AudioBackend& backend, const std::optional<std::string>& selected_id);

// Called with the settings already locked for reading.
std::optional<std::string> read_saved_device_id(const NativeAudioSettings& settings);

std::expected<void, std::string> save_native_audio_settings(NativeTtsController& controller,
                                                            std::optional<std::string> new_id);

// native-audio.json: the strict reader and the exact written form.
std::expected<NativeAudioSettings, std::string> parse_native_audio_settings(std::string_view text);
std::expected<std::string, std::string> serialize_native_audio_settings(const NativeAudioSettings& settings);

}  // namespace vexo::native_tts
