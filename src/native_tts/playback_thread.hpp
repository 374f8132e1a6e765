#pragma once
// The thread of one accepted clip: download, size checks, decoding, device, playback, result.
#include <atomic>
#include <cstdint>
#include <memory>

#include "native_tts/controller.hpp"
#include "native_tts/tts_playback.hpp"

namespace vexo::native_tts {

struct PlaybackInputs {
  TtsRequest request;
  std::uint64_t generation = 0;
  platform::App app;
  std::shared_ptr<const TtsHttpClient> client;
  std::shared_ptr<std::atomic<std::uint64_t>> playback_generation;
  std::shared_ptr<CurrentPlaybackSlot> current_playback;
  std::shared_ptr<AudioSettingsLock> audio_settings;
  std::shared_ptr<audio::AudioBackend> audio;
};

// The thread's entry.
void tts_playback_thread(PlaybackInputs inputs);
void run_tts_playback(PlaybackInputs inputs);

}  // namespace vexo::native_tts
