/*
 * Runs one accepted clip on its own thread: download with size checks, MP3 decoding, choice and
 * opening of the output device, then playback. Each normal return sends exactly one result to the
 * panel, through fail_tts, report_tts_stopped or report_tts_result. The generation given at
 * acceptance is compared with the shared counter at fixed points, so a newer play or a stop ends
 * the clip as "stopped". The sink goes into the shared current-playback slot before the last
 * check, so that stop_current_playback can reach it while it plays. Timers on the steady clock
 * measure each phase for the logs and the result.
 */
#include "native_tts/playback_thread.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include "common/fill.hpp"

#include "common/log.hpp"
#include "platform/audio/mp3_decoder.hpp"

namespace vexo::native_tts {
namespace {

using Clock = std::chrono::steady_clock;

// Measures on the steady clock, so a change of the wall clock cannot make a phase negative or make
// it jump.
class Timer {
 public:
  Timer() : start_(Clock::now()) {}
  void restart() { start_ = Clock::now(); }
  // Whole milliseconds, fractions cut off; `at` lets two timers be read at the same moment.
  std::uint64_t ms(Clock::time_point at = Clock::now()) const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count());
  }

 private:
  Clock::time_point start_;
};

constexpr const char* kTooLarge = "Plik audio przekracza limit 16 MB";

}  // namespace

// Entry of the detached thread. If an exception leaves run_tts_playback, it only becomes a log
// line, and the panel gets no result for that clip.
void tts_playback_thread(PlaybackInputs inputs) {
  try {
    run_tts_playback(std::move(inputs));
  } catch (const std::exception& e) {
    // An escaping exception would end the whole process.
    write_log("ERROR", fill("Native TTS: {}", e.what()));
  } catch (...) {
    write_log("ERROR", "Native TTS: nieznany błąd wątku odtwarzania");
  }
}

void run_tts_playback(PlaybackInputs in) {
  const platform::App& app = in.app;
  const std::string& item_id = in.request.item_id;
  const std::uint64_t G = in.generation;
  // Holds while no newer play or stop has raised the counter. For example, with G = 5,
  // handle_tts_stop raises the counter to 6 and this is false from then on.
  auto current = [&] { return in.playback_generation->load() == G; };

  // 1.
  Timer total;
  // Both timers start together, so the download time is part of the total time.
  Timer download;

  // 2-7. Download and size checks; a failure reads both timers at one moment.
  auto download_failed = [&](std::string_view status, const std::string& detail) {
    const auto now = Clock::now();
    fail_tts(app, item_id, status, detail, download.ms(now), 0, total.ms(now), "");
  };
  auto response = in.client->get(in.request.audio_url);
  if (!response) return download_failed("download_failed", response.error());
  // Only 2xx counts as success. The client follows no redirects, so a 3xx answer also ends here as
  // http_error.
  if (response->status() < 200 || response->status() > 299)
    return download_failed("http_error", http_status_detail(response->status()));
  // A too large announced length fails before any body is read. A body without Content-Length is
  // caught by the received count below.
  if (auto announced = response->content_length(); announced && *announced > kMaxAudioBytes)
    return download_failed("audio_too_large", kTooLarge);
  // Keeps at most kMaxAudioBytes + 1 bytes but counts every byte, so received shows whether the
  // limit was passed.
  auto body = response->read_body(kMaxAudioBytes);
  if (!body) return download_failed("download_failed", body.error());
  // Destroying the response ends its transfer, and the client gets its multi handle back before
  // decoding starts.
  response = std::unexpected(std::string());  // the connection is done with
  if (body->received > kMaxAudioBytes) return download_failed("audio_too_large", kTooLarge);
  const std::uint64_t download_ms = download.ms();

  // 8. A newer request came while downloading.
  if (!current()) {
    report_tts_stopped(app, item_id, download_ms, 0, 0, total.ms(), "");
    return;
  }

  // 9. The decoder gets its own copy; the body itself is released with the thread.
  auto decoder = audio::Mp3Decoder::open(body->data);
  if (!decoder) {
    fail_tts(app, item_id, "decode_failed", decoder.error(), download_ms, 0, total.ms(), "");
    return;
  }

  // 10. The saved choice; an unusable lock counts as none.
  std::optional<std::string> saved_id;
  in.audio_settings->read([&](const NativeAudioSettings& s) { saved_id = read_saved_device_id(s); });
  // An empty saved id counts as no choice, as a missing one does.
  if (saved_id && saved_id->empty()) saved_id.reset();

  // 11-13. The saved device, or else the default one.
  Timer device;
  audio::AudioBackend& backend = *in.audio;
  std::unique_ptr<audio::OutputStream> stream;
  std::string label;
  if (saved_id) {
    Timer enumeration;
    auto devices = backend.output_devices();
    if (!devices) {
      write_log("WARN", fill("Native TTS: nie udało się pobrać listy urządzeń audio: {} — fallback domyślny",
                                    devices.error()));
    } else {
      bool found = false;
      std::size_t position = 0;
      for (const auto& d : *devices) {
        ++position;
        // Unnamed devices get a label from their 1-based position in this enumeration. The id is
        // derived from that label, so they match by position.
        std::string name = d.name ? *d.name : unnamed_device_label(position);
        if (output_device_id(name) != *saved_id) continue;
        found = true;
        const std::uint64_t enumeration_ms = enumeration.ms();
        Timer open;
        auto opened = backend.open_output(d);
        if (opened) {
          write_log("INFO", fill("Native TTS: otwarto urządzenie '{}' id={} (enumeracja={} ms, otwarcie={} ms)",
                                        name, *saved_id, enumeration_ms, open.ms()));
          stream = std::move(*opened);
          label = std::move(name);
        } else {
          write_log("WARN", fill("Native TTS: urządzenie '{}' id={} jest widoczne, ale nie można go otworzyć: "
                                        "{} (enumeracja={} ms, otwarcie={} ms) — fallback domyślny",
                                        name, *saved_id, opened.error(), enumeration_ms, open.ms()));
        }
        // Stops at the first match whether opening worked or not. A failed open leaves the stream
        // empty, so the default device is tried below.
        break;
      }
      if (!found)
        write_log("WARN", fill("Native TTS: zapisane urządzenie id={} nie istnieje w aktualnej enumeracji "
                                      "({} ms) — fallback domyślny",
                                      *saved_id, enumeration.ms()));
    }
  }
  // Reached with no saved choice, a failed device list, no matching device, or a device that would
  // not open.
  if (!stream) {
    // Asked first only for its name, which labels the logs and the result. open_default_output
    // does the opening.
    auto def = backend.default_output();
    if (!def) {
      fail_tts(app, item_id, "audio_device_unavailable", "Brak domyślnego urządzenia wyjściowego Windows.",
               download_ms, device.ms(), total.ms(), "");
      return;
    }
    std::string default_label = def->name ? *def->name : std::string("Domyślne urządzenie systemowe");
    Timer open;
    auto opened = backend.open_default_output();
    if (!opened) {
      fail_tts(app, item_id, "audio_device_unavailable",
               fill("Nie można otworzyć domyślnego urządzenia '{}': {}", default_label, opened.error()),
               download_ms, device.ms(), total.ms(), "");
      return;
    }
    // The fallback is logged only when a saved choice had been tried.
    if (saved_id)
      write_log("INFO", fill("Native TTS: uruchomiono fallback na domyślne urządzenie '{}' (otwarcie={} ms)",
                                    default_label, open.ms()));
    stream = std::move(*opened);
    label = std::move(default_label);
  }

  // 14.
  const std::uint64_t device_ms = device.ms();

  // 15-16.
  auto sink = stream->create_sink();
  if (!sink) {
    fail_tts(app, item_id, "audio_device_unavailable", sink.error(), download_ms, device_ms, total.ms(), label);
    return;
  }
  (*sink)->set_volume(std::clamp(in.request.volume, 0.0f, 1.0f));

  // 17-18. Stored before the check, so that any later stop finds this sink and any earlier one
  // shows in the generation.
  store_current_playback(*in.current_playback, G, *sink);
  // A newer request may have called stop before the store above and missed this sink, so this
  // thread stops it itself. The clear only removes the entry if it still holds G.
  if (!current()) {
    (*sink)->stop();
    clear_current_playback(*in.current_playback, G);
    report_tts_stopped(app, item_id, download_ms, device_ms, 0, total.ms(), label);
    return;
  }

  // 19-20.
  Timer playback;
  (*sink)->append(std::move(*decoder));
  (*sink)->play();
  // Taken when playback starts, so the total covers download, device and sink set-up, but not the
  // clip itself.
  const std::uint64_t total_ms = total.ms();
  write_log("INFO", fill("Native TTS: start {} download={} ms device={} ms total={} ms output={}", item_id,
                                download_ms, device_ms, total_ms, label));
  (*sink)->wait_until_end();

  // 21-22.
  const std::uint64_t playback_ms = playback.ms();
  // Removed before the result is reported. An entry of a newer generation is left in place.
  clear_current_playback(*in.current_playback, G);
  // Counting as stale after playing means a stop or a newer play cut the clip short. It is
  // reported as stopped, with the time played so far.
  if (current()) {
    write_log("INFO", fill("Native TTS: zakończono {} (download={} ms, device={} ms, playback={} ms, output={})",
                                  item_id, download_ms, device_ms, playback_ms, label));
    report_tts_result(app, TtsResult{item_id, true, "played", "", download_ms, device_ms, playback_ms, total_ms, label});
  } else {
    report_tts_stopped(app, item_id, download_ms, device_ms, playback_ms, total_ms, label);
  }
  // 23. The sink, the stream (closing the device), the decoder and the body go with the scope.
}

}  // namespace vexo::native_tts
