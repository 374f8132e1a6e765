#pragma once
// The bridge actions tts-play and tts-stop: validation, the playback generation, the slot of the
// clip that plays, and the result that reaches the page.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "native_tts/controller.hpp"
#include "platform/app.hpp"

namespace vexo::native_tts {

inline constexpr std::uint64_t kMaxAudioBytes = 16 * 1024 * 1024;

struct TtsRequest {
  std::string item_id;
  Url audio_url;
  float volume = 1.0f;
};

// The answer to one tts-play request, as the page receives it.
struct TtsResult {
  std::string itemId;
  bool ok = false;
  std::string status;
  std::string detail;
  std::uint64_t downloadMs = 0;
  std::uint64_t deviceOpenMs = 0;
  std::uint64_t playbackMs = 0;
  std::uint64_t startTotalMs = 0;
  std::string deviceName;
  bool operator==(const TtsResult&) const = default;
};

// Compact JSON with the members in the page's order; an error when the text cannot be written.
std::expected<std::string, std::string> tts_result_json(const TtsResult& result);
// The script that hands a result to the page.
std::string tts_result_script(std::string_view json);

// The first value of `name` in the address's form-encoded query.
std::optional<std::string> query_param(const Url& url, std::string_view name);
bool is_valid_tts_item_id(std::string_view text);
// Volume text to 0..1: missing, unreadable or not-a-number gives 1.
float parse_tts_volume(const std::optional<std::string>& text);
// Every check of a play request; the error is the rejection reason.
std::expected<TtsRequest, std::string> validate_tts_request(const Url& bridge_request);

void handle_tts_play(const platform::App& app, const Url& bridge_request);
void handle_tts_stop(const platform::App& app);

// Sets the stop flag of the clip that plays and empties the slot. The slot's reference to the sink
// is dropped on a worker of the task runtime: when it is the last one, dropping it closes the
// device, which may wait for another thread's open and must not stall the event-loop thread.
void stop_current_playback(CurrentPlaybackSlot& slot, const platform::App& app);
void clear_current_playback(CurrentPlaybackSlot& slot, std::uint64_t generation);
// Stores (generation, sink) unless the slot already holds a newer generation's entry.
void store_current_playback(CurrentPlaybackSlot& slot, std::uint64_t generation,
                            std::shared_ptr<audio::PlaybackSink> sink);

void report_tts_result(const platform::App& app, const TtsResult& result);
void fail_tts(const platform::App& app, const std::string& item_id, std::string_view status,
              const std::string& detail, std::uint64_t download_ms, std::uint64_t device_ms,
              std::uint64_t total_ms, const std::string& device_name);
void report_tts_stopped(const platform::App& app, const std::string& item_id, std::uint64_t download_ms,
                        std::uint64_t device_ms, std::uint64_t playback_ms, std::uint64_t total_ms,
                        const std::string& device_name);

}  // namespace vexo::native_tts
