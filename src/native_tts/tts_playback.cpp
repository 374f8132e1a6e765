/*
 * Checks the play requests that the panel sends over the bridge, turns an accepted one into a
 * TtsRequest with the clip's canonical panel URL, and starts a detached playback thread for it.
 * Play and stop coordinate through the controller's shared generation counter and its
 * current-playback slot: each of them raises the counter and stops the sink in the slot, and a
 * running thread compares its own generation with the counter. Results, rejections included, reach
 * the main window as JSON passed to a script call, and failures are logged.
 */
#include "native_tts/tts_playback.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include "common/fill.hpp"
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "common/build_settings.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "native_tts/playback_thread.hpp"

namespace vexo::native_tts {
namespace {

// Computed once, on first use, from the panel URL in the build settings, trimmed and normalised
// the same way as audio hosts. It is empty when that URL does not parse.
const std::string& panel_host() {
  static const std::string host = [] {
    auto url = Url::parse(trim_unicode(build_settings().panel_url));
    return url ? normalise_host(url->host()) : std::string();
  }();
  return host;
}

// A decimal number (no sign) whose magnitude does not fit a float: is it too large (true) or
// too small? Decided by the power of ten of its first non-zero digit.
bool overflows(std::string_view digits) {
  const auto e = digits.find_first_of("eE");
  const std::string_view mantissa = digits.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = digits.substr(e + 1);
    const bool negative = !ex.empty() && ex.front() == '-';
    if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) ex.remove_prefix(1);
    // The cap keeps a long run of exponent digits from overflowing long long.
    for (char c : ex) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  const auto point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  long long magnitude;
  if (auto nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
    magnitude = static_cast<long long>(whole.size() - nz) - 1;
  } else {
    auto fz = fraction.find_first_not_of('0');
    if (fz == std::string_view::npos) return false;
    magnitude = -static_cast<long long>(fz) - 1;
  }
  // magnitude + exponent is the power of ten of the first non-zero digit. from_chars has already
  // called the value out of range, so only its sign matters. For example, "12e40" gives 1 + 40 =
  // 41, which is too large, and "0.05e-45" gives -2 - 45 = -47, which is too small.
  return magnitude + exponent >= 0;
}

}  // namespace

std::optional<std::string> query_param(const Url& url, std::string_view name) {
  return first_query_value(url, name);
}

bool is_valid_tts_item_id(std::string_view text) {
  // Exactly "VE-" followed by ten digits or uppercase A to F. Lowercase hex is rejected.
  if (text.size() != 13 || !text.starts_with("VE-")) return false;
  return std::all_of(text.begin() + 3, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

float parse_tts_volume(const std::optional<std::string>& text) {
  if (!text) return 1.0f;
  std::string_view s = *text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Rejects a second sign such as "+-0.5", which from_chars would otherwise take as negative.
  if (s.empty() || s.front() == '+' || s.front() == '-') return 1.0f;
  float value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return 1.0f;
  if (ec == std::errc::result_out_of_range)
    value = overflows(s) ? INFINITY : 0.0f;
  else if (ec != std::errc())
    return 1.0f;
  if (negative) value = -value;
  if (std::isnan(value)) return 1.0f;
  return std::clamp(value, 0.0f, 1.0f);
}

std::expected<TtsRequest, std::string> validate_tts_request(const Url& bridge) {
  auto fail = [](const char* reason) { return std::unexpected(std::string(reason)); };
  auto item_id = query_param(bridge, "item_id");
  if (!item_id) return fail("Brak item_id");
  if (!is_valid_tts_item_id(*item_id)) return fail("Nieprawidłowy identyfikator TTS");

  auto audio_text = query_param(bridge, "audio_url");
  if (!audio_text) return fail("Brak audio_url");
  auto audio_url = Url::parse(*audio_text);
  if (!audio_url) return fail("Nieprawidłowy audio_url");
  if (audio_url->scheme() != "https") return fail("Audio musi używać HTTPS");
  // Both sides are normalised, so the comparison does not depend on how the host was written.
  if (normalise_host(audio_url->host()) != panel_host()) return fail("Niedozwolona domena audio");
  // The parser reports the scheme's default port (written out or not) as none.
  if (audio_url->port() && *audio_url->port() != 443) return fail("Niedozwolony port audio");
  if (audio_url->query() || audio_url->fragment()) return fail("Audio URL nie może zawierać parametrów");
  std::string_view path = audio_url->path();
  constexpr std::string_view kPrefix = "/media/tts/";
  if (path.size() < kPrefix.size() || !path.starts_with(kPrefix)) return fail("Niedozwolona ścieżka audio");
  std::string_view rest = path.substr(kPrefix.size());
  // The ".mp3" suffix is optional. The id in the path is checked for its form only and is not
  // compared with item_id.
  if (rest.size() >= 4 && rest.ends_with(".mp3")) rest.remove_suffix(4);
  if (!is_valid_tts_item_id(rest)) return fail("Nieprawidłowa ścieżka audio");

  // The clip is fetched from the panel's own address for it: a host written with capitals or
  // trailing dots, or with user info in front, names the same clip but is not sent as given.
  auto clip = Url::parse("https://" + panel_host() + std::string(path));
  if (!clip) return fail("Nieprawidłowy audio_url");
  // A missing or malformed volume parameter gives 1.0.
  return TtsRequest{std::move(*item_id), std::move(*clip), parse_tts_volume(query_param(bridge, "volume"))};
}

// ordered_json keeps the keys in the order they are set here. dump throws on strings that are not
// valid UTF-8, and that case becomes an error, not an exception.
std::expected<std::string, std::string> tts_result_json(const TtsResult& r) {
  nlohmann::ordered_json j;
  j["itemId"] = r.itemId;
  j["ok"] = r.ok;
  j["status"] = r.status;
  j["detail"] = r.detail;
  j["downloadMs"] = r.downloadMs;
  j["deviceOpenMs"] = r.deviceOpenMs;
  j["playbackMs"] = r.playbackMs;
  j["startTotalMs"] = r.startTotalMs;
  j["deviceName"] = r.deviceName;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The existence check makes the call a no-op on a page that has no handler. The JSON is inserted
// as it stands, as an object literal argument.
std::string tts_result_script(std::string_view json) {
  return fill("window.__VEXO_NATIVE_TTS_RESULT__ && window.__VEXO_NATIVE_TTS_RESULT__({});", json);
}

// Returns silently when there is no "main" window or the JSON cannot be built. Only a failed eval
// is logged.
void report_tts_result(const platform::App& app, const TtsResult& result) {
  auto window = app.get_window("main");
  if (!window) return;
  auto json = tts_result_json(result);
  if (!json) return;
  if (auto r = window->eval(tts_result_script(*json)); !r)
    write_log("WARN", "Native TTS: nie przekazano wyniku do panelu: " + r.error());
}

// Failures never carry a playback time, so playback_ms is always 0.
void fail_tts(const platform::App& app, const std::string& item_id, std::string_view status,
              const std::string& detail, std::uint64_t download_ms, std::uint64_t device_ms,
              std::uint64_t total_ms, const std::string& device_name) {
  write_log("ERROR", fill("Native TTS: {} {}: {}", status, item_id, detail));
  report_tts_result(app, TtsResult{item_id, false, std::string(status), detail, download_ms, device_ms, 0,
                                   total_ms, device_name});
}

void report_tts_stopped(const platform::App& app, const std::string& item_id, std::uint64_t download_ms,
                        std::uint64_t device_ms, std::uint64_t playback_ms, std::uint64_t total_ms,
                        const std::string& device_name) {
  report_tts_result(app, TtsResult{item_id, false, "stopped", "", download_ms, device_ms, playback_ms, total_ms,
                                   device_name});
}

// Takes the sink out under the lock and stops it after the lock is released. The caller therefore
// never holds the slot while it talks to the device.
void stop_current_playback(CurrentPlaybackSlot& slot, const platform::App& app) {
  std::shared_ptr<audio::PlaybackSink> sink;
  slot.write([&](std::optional<PlaybackEntry>& entry) {
    if (entry) sink = std::move(entry->second);
    entry.reset();
  });
  if (!sink) return;
  // The flag only wakes the playing thread; nothing here waits for the device.
  sink->stop();
  // The playing thread may have let go of its own reference already.
  app.spawn([sink = std::move(sink)]() mutable { sink.reset(); });
}

void clear_current_playback(CurrentPlaybackSlot& slot, std::uint64_t generation) {
  // Declared outside the lambda, so the sink is destroyed only after the slot's lock is released.
  std::shared_ptr<audio::PlaybackSink> released;
  slot.write([&](std::optional<PlaybackEntry>& entry) {
    if (entry && entry->first == generation) {
      released = std::move(entry->second);
      entry.reset();
    }
  });
}

void store_current_playback(CurrentPlaybackSlot& slot, std::uint64_t generation,
                            std::shared_ptr<audio::PlaybackSink> sink) {
  slot.write([&](std::optional<PlaybackEntry>& entry) {
    // A thread that finished downloading late must not push out the clip of a newer request.
    if (entry && entry->first > generation) return;
    entry = PlaybackEntry{generation, std::move(sink)};
  });
}

void handle_tts_play(const platform::App& app, const Url& bridge_request) {
  auto request = validate_tts_request(bridge_request);
  if (!request) {
    write_log("WARN", "Native TTS: odrzucono żądanie: " + request.error());
    TtsResult rejected;
    // Rejections are still reported under the raw item_id, even a malformed one, or under
    // "unknown" when it is absent.
    rejected.itemId = query_param(bridge_request, "item_id").value_or("unknown");
    rejected.status = "rejected";
    rejected.detail = request.error();
    report_tts_result(app, rejected);
    return;
  }
  write_log("INFO", "Native TTS: odebrano " + request->item_id);
  auto controller = app.state<NativeTtsController>();
  if (!controller) return;
  // fetch_add returns the old value, and the +1 gives this clip's generation. For example, with
  // the counter at 4 this clip is 5, and a thread holding 4 now sees itself as stale.
  const std::uint64_t generation = controller->playback_generation->fetch_add(1) + 1;
  // The previous clip is silenced before the new one starts downloading, not when it is ready to
  // play.
  stop_current_playback(*controller->current_playback, app);
  PlaybackInputs inputs{std::move(*request),
                        generation,
                        controller->app,
                        controller->client,
                        controller->playback_generation,
                        controller->current_playback,
                        controller->audio_settings,
                        controller->audio};
  try {
    // The thread holds shared_ptr copies of the controller's client, counter, slot, settings and
    // audio backend, so it does not rely on the controller staying alive.
    std::thread(tts_playback_thread, std::move(inputs)).detach();
  } catch (const std::system_error& e) {
    // Without its thread a clip would never answer; the program cannot go on like that.
    std::string message = fill("Nie można uruchomić wątku odtwarzania: {}", e.what());
    write_log("ERROR", "Native TTS: " + message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
  }
}

void handle_tts_stop(const platform::App& app) {
  auto controller = app.state<NativeTtsController>();
  if (!controller) return;
  // Raising the counter without a new clip makes every running thread stale. Each one reports
  // stopped at its next check.
  controller->playback_generation->fetch_add(1);
  stop_current_playback(*controller->current_playback, app);
  write_log("INFO", "Native TTS: zatrzymano bieżące audio");
}

}  // namespace vexo::native_tts
