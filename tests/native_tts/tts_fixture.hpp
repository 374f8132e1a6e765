/*
 * Provides the shared harness for the native TTS tests. RecordingWindow captures every evaluated
 * script and parses the JSON passed to the page callbacks. ScriptedBackend is an audio back end
 * whose devices, errors and play time each test sets, and it keeps a record of every sink. TtsApp
 * builds a headless application around that back end with its own config folder. Tests hand a
 * ScriptedBackend to TtsApp, drive play, stop and device actions through it, and then check the
 * window's results, the back end's records and the log lines a LogReader saw.
 */
#pragma once
// Shared pieces of the native-audio tests: a main window that records the scripts evaluated in
// it, a scripted audio back end for what no real device does on request, a per-test application
// with its own settings folder, and access to the log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/url.hpp"
#include "native_tts/audio_actions.hpp"
#include "native_tts/controller.hpp"
#include "native_tts/tts_playback.hpp"
#include "platform/app.hpp"
#include "platform/app_core.hpp"
#include "platform/audio/audio_backend.hpp"

namespace vexo::native_tts::testing {

using namespace std::chrono_literals;
namespace audio = vexo::platform::audio;
using nlohmann::json;

// Passed to the headless app; it also names the settings subfolder under the config home, which
// settings_file and the before hook use.
inline const std::string kIdentifier = "pl.orvelgreymantle.vexocontrol";
// Each TTS result is evaluated as this prefix, a JSON object and ");", and results() strips that
// wrapping to parse the object.
inline const std::string kTtsPrefix = "window.__VEXO_NATIVE_TTS_RESULT__ && window.__VEXO_NATIVE_TTS_RESULT__(";
// Device-action answers have the same shape, and audio_answer() reads them back.
inline const std::string kAudioPrefix = "window.__VEXO_NATIVE_AUDIO_RESULT__ && window.__VEXO_NATIVE_AUDIO_RESULT__(";

// A folder under the test temp dir, removed at the end.
class TempDir {
 public:
  TempDir() {
    // VEXO_TEST_TMP, when set and non-empty, replaces the system temp directory as the parent.
    const char* base = std::getenv("VEXO_TEST_TMP");
    std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
    std::string pattern = (root / "native-tts.XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets the writable buffer of
    // pattern; each instance gets a new unique folder.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails or the folder
    // is already gone.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The log directory can be set once per process; every test reads the lines it added.
class LogReader {
 public:
  LogReader() {
    // A single folder serves the whole process and every reader, because the log directory is set
    // only once.
    static TempDir dir;
    vexo::set_log_dir(dir.path());
    // Records the file size now, or 0 if there is no file yet, so lines() skips everything logged
    // before this reader was made.
    offset_ = size();
  }
  std::vector<std::string> lines() const {
    std::ifstream in(file(), std::ios::binary);
    // The file is reopened on each call and read from the saved offset, so lines added since then
    // show up.
    in.seekg(static_cast<std::streamoff>(offset_));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      // "{seconds} [LEVEL] message": keep "[LEVEL] message".
      auto sp = line.find(' ');
      // A line with no space at all is kept whole.
      out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    return out;
  }
  bool has(std::string_view text) const {
    // Compares against whole lines after the timestamp is cut, not substrings.
    for (const auto& l : lines())
      if (l == text) return true;
    return false;
  }
  // Some line matches the whole regular expression.
  bool matches(const std::string& pattern) const {
    // regex_match must cover the entire line, so patterns escape literal brackets such as
    // \[INFO\].
    std::regex re(pattern);
    for (const auto& l : lines())
      if (std::regex_match(l, re)) return true;
    return false;
  }
  bool has_containing(std::string_view text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  // Dereferences log_dir(), which is set only once the constructor has run.
  static std::filesystem::path file() { return *vexo::log_dir() / vexo::kLogFileName; }
  static std::size_t size() {
    std::error_code ec;
    auto n = std::filesystem::file_size(file(), ec);
    // A missing file counts as empty.
    return ec ? 0 : n;
  }
  std::size_t offset_ = 0;
};

// Window "main" without a web view: records what would have been evaluated in the page.
class RecordingWindow final : public platform::Window {
 public:
  explicit RecordingWindow(std::string label = "main") : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  platform::Result show() override { return {}; }
  platform::Result hide() override { return {}; }
  platform::Result unminimize() override { return {}; }
  platform::Result set_focus() override { return {}; }
  platform::Result close() override { return {}; }
  platform::Result set_always_on_top(bool) override { return {}; }
  platform::Result set_ignore_cursor_events(bool) override { return {}; }
  platform::Result navigate(const Url&) override { return {}; }
  platform::Result reload() override { return {}; }
  platform::Result clear_browsing_data() override { return {}; }
  // Records the script the way eval does, then answers the callback at once with the JSON text
  // null when that succeeds; if eval fails, the callback is never called.
  platform::Result eval_with_result(std::string script, std::function<void(std::string)> done) override {
    auto r = eval(std::move(script));
    if (r) done("null");
    return r;
  }
  // No page is ever loaded, so url() always fails, and size and position return default values.
  std::expected<Url, std::string> url() const override { return std::unexpected(std::string("no page")); }
  std::expected<platform::LogicalSize, std::string> inner_size() const override { return platform::LogicalSize{}; }
  std::expected<platform::LogicalPosition, std::string> outer_position() const override {
    return platform::LogicalPosition{};
  }
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }

  // Each script is stored in order even when fail_with makes the call fail, so tests still see the
  // attempt.
  platform::Result eval(std::string script) override {
    {
      std::lock_guard lock(mutex_);
      scripts_.push_back(std::move(script));
    }
    // Wakes every results() waiter so it recounts; the notify comes after the lock is released.
    cv_.notify_all();
    if (!fail_with.empty()) return std::unexpected(fail_with);
    return {};
  }

  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

  // The JSON objects handed to the page callback that starts with `prefix`, in order, waiting
  // until there are at least `count` of them.
  std::vector<json> results(const std::string& prefix, std::size_t count,
                            std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lock(mutex_);
    auto collect = [&] {
      std::vector<json> out;
      for (const auto& s : scripts_) {
        // Only scripts shaped as prefix, JSON and ");" count, so other callbacks and unrelated
        // scripts are skipped.
        if (!s.starts_with(prefix) || !s.ends_with(");")) continue;
        // Removes the prefix and the two closing characters; text that is not valid JSON makes
        // json::parse throw.
        out.push_back(json::parse(s.substr(prefix.size(), s.size() - prefix.size() - 2)));
      }
      return out;
    };
    // Waits until count results exist or the limit passes, then returns whatever is there, so
    // callers must check the size. With count 0 and limit 0 it returns at once, which tests use to
    // learn how many results exist so far.
    cv_.wait_for(lock, limit, [&] { return collect().size() >= count; });
    return collect();
  }
  std::vector<json> tts(std::size_t count, std::chrono::milliseconds limit = 20s) const {
    return results(kTtsPrefix, count, limit);
  }
  json audio_answer() const {
    auto r = results(kAudioPrefix, 1, 0ms);
    // Waits 0 ms, returns the newest answer, or a null json if no answer was recorded.
    return r.empty() ? json() : r.back();
  }

  std::string fail_with;  // non-empty: eval reports this error (set before use)

 private:
  std::string label_;
  // Mutable so the const readers can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> scripts_;
};

// ---- scripted audio back end ----------------------------------------------------------------

struct SinkRecord {
  std::string device;  // label the stream was opened for ("<default>" for the default)
  // Stays -1 until set_volume is called.
  float volume = -1;
  std::size_t samples = 0;  // decoded samples appended
  bool played = false;
  // Atomic because the playback thread reads it while a stop from another thread sets it.
  std::atomic<bool> stopped{false};
  // The thread that dropped the last reference to the sink (closing its device).
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::thread::id> released_on;
};

class ScriptedSink final : public audio::PlaybackSink {
 public:
  // The record is shared so a test can still read it after the sink is destroyed.
  ScriptedSink(std::shared_ptr<SinkRecord> rec, std::chrono::milliseconds play_for)
      : rec_(std::move(rec)), play_for_(play_for) {}
  // Saves the destroying thread under rec_->m and wakes waiters, so a test can see which thread
  // dropped the last reference.
  ~ScriptedSink() override {
    {
      std::lock_guard lock(rec_->m);
      rec_->released_on = std::this_thread::get_id();
    }
    rec_->cv.notify_all();
  }
  void set_volume(float v) override { rec_->volume = v; }
  void append(std::unique_ptr<audio::AudioSource> source) override {
    // Drains the source in reads of 8192 samples, counting them until read returns 0; no audio is
    // kept.
    std::vector<float> buf(8192);
    while (std::size_t n = source->read(buf.data(), buf.size())) rec_->samples += n;
  }
  void play() override { rec_->played = true; }
  void stop() override {
    {
      // Sets the flag under m_ so wait_until_end cannot check it, miss this notify and then sleep
      // for the full play time.
      std::lock_guard lock(m_);
      rec_->stopped = true;
    }
    cv_.notify_all();
  }
  bool stopped() const override { return rec_->stopped; }
  // Stands in for real playback. It returns at once for a clip with no samples; otherwise it
  // blocks until play_for_ passes or stop() is called, whichever comes first. With play_for_ at 0,
  // a decoded clip ends immediately.
  void wait_until_end() override {
    std::unique_lock lock(m_);
    if (rec_->samples == 0) return;
    cv_.wait_for(lock, play_for_, [&] { return rec_->stopped.load(); });
  }

 private:
  std::shared_ptr<SinkRecord> rec_;
  std::chrono::milliseconds play_for_;
  std::mutex m_;
  std::condition_variable cv_;
};

class ScriptedBackend final : public audio::AudioBackend {
 public:
  // Remembers the label it was opened under and creates sinks that add to the back end's records.
  struct Stream final : audio::OutputStream {
    ScriptedBackend* backend;
    std::string device;
    // Runs under the back end's mutex. A non-empty sink_error fails every creation; otherwise a
    // new SinkRecord tagged with this stream's label is appended to sinks. The sink copies
    // play_for now, so a later change to play_for affects only sinks created after it.
    std::expected<std::shared_ptr<audio::PlaybackSink>, std::string> create_sink() override {
      std::lock_guard lock(backend->mutex);
      if (!backend->sink_error.empty()) return std::unexpected(backend->sink_error);
      auto rec = std::make_shared<SinkRecord>();
      rec->device = device;
      backend->sinks.push_back(rec);
      return std::make_shared<ScriptedSink>(rec, backend->play_for);
    }
  };

  std::optional<audio::DefaultOutput> default_output() override {
    std::lock_guard lock(mutex);
    // Returns nullopt once a test resets default_device, which simulates a system with no default
    // output.
    return default_device;
  }
  std::expected<std::vector<audio::OutputDevice>, std::string> output_devices() override {
    std::lock_guard lock(mutex);
    // The count goes up before the error check, so failed listings count too; tests use it to
    // prove that no enumeration happened.
    ++enumerations;
    if (!list_error.empty()) return std::unexpected(list_error);
    std::vector<audio::OutputDevice> out;
    // Indices are positions in names, so names {beta, Alpha, Zeta} give indices 0, 1 and 2.
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back({i, names[i]});
    return out;
  }
  std::expected<std::unique_ptr<audio::OutputStream>, std::string> open_output(const audio::OutputDevice& d) override {
    // The label is the device name, or "#" plus the index when there is no name; for example, an
    // unnamed device at index 2 becomes "#2". open_errors and opened use these same labels.
    return open(d.name ? *d.name : "#" + std::to_string(d.index));
  }
  std::expected<std::unique_ptr<audio::OutputStream>, std::string> open_default_output() override {
    // The default output always uses the label "<default>", whatever its name.
    return open("<default>");
  }

  // Blocks every open until release_open() (for a stop that comes while a device opens).
  void hold_open() {
    std::lock_guard lock(mutex);
    holding = true;
  }
  void release_open() {
    {
      std::lock_guard lock(mutex);
      holding = false;
    }
    cv.notify_all();
  }
  bool wait_open_started(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    // Becomes true once an open() has set open_waiting; while hold_open is in effect, the flag
    // stays set until release_open.
    return cv.wait_for(lock, limit, [&] { return open_waiting; });
  }
  std::vector<std::shared_ptr<SinkRecord>> sink_records() {
    std::lock_guard lock(mutex);
    return sinks;
  }

  std::mutex mutex;
  std::condition_variable cv;
  // The default output and the single listed device share the name Zeta.
  std::optional<audio::DefaultOutput> default_device = audio::DefaultOutput{std::string("Zeta")};
  std::vector<std::optional<std::string>> names{std::string("Zeta")};
  std::string list_error;
  std::map<std::string, std::string> open_errors;  // label -> error text
  std::string sink_error;
  // How long wait_until_end blocks for each sink created after this value is set.
  std::chrono::milliseconds play_for{0};
  int enumerations = 0;
  std::vector<std::string> opened;  // labels, in order
  std::vector<std::shared_ptr<SinkRecord>> sinks;
  // Set by hold_open and cleared by release_open; open() waits while it is true.
  bool holding = false;
  // True while an open() is inside its wait, which is the state wait_open_started looks for.
  bool open_waiting = false;

 private:
  // Announces that an open has started, then waits with the mutex released until holding is false.
  // The label goes into opened even when open_errors then makes the open fail.
  std::expected<std::unique_ptr<audio::OutputStream>, std::string> open(std::string label) {
    std::unique_lock lock(mutex);
    open_waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !holding; });
    open_waiting = false;
    opened.push_back(label);
    if (auto it = open_errors.find(label); it != open_errors.end()) return std::unexpected(it->second);
    auto s = std::make_unique<Stream>();
    // The stream keeps a raw pointer back to this back end, so the back end must outlive every
    // stream.
    s->backend = this;
    s->device = label;
    return s;
  }
};

// ---- the application under test -------------------------------------------------------------

// A headless application with its own settings folder, window "main" and the controller.
class TtsApp {
 public:
  explicit TtsApp(std::shared_ptr<audio::AudioBackend> backend, bool with_window = true,
                  std::chrono::milliseconds http_limit = 15s, std::function<void(const std::filesystem::path&)> before = {})
      : app_(platform::App::headless(kIdentifier)) {
    // XDG_CONFIG_HOME must point at the private folder before the controller is built; setenv
    // changes it for the whole process.
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    // The before hook may seed files in the app's settings folder before the controller reads
    // them.
    if (before) before(config_.path() / kIdentifier);
    NativeTtsOptions options;
    options.audio = std::move(backend);
    options.http_time_limit = http_limit;
    auto c = native_tts_controller_new(app_, options);
    // Construction throws with the controller's error text.
    if (!c) throw std::runtime_error(c.error());
    controller_ = *c;
    // The controller is registered with the app first, and the window, when wanted, is added after
    // it; without a window, window() must not be used.
    app_.manage(controller_);
    if (with_window) {
      window_ = std::make_shared<RecordingWindow>();
      app_.core().add_window(window_);
    }
  }
  const platform::App& app() const { return app_; }
  NativeTtsController& controller() const { return *controller_; }
  RecordingWindow& window() const { return *window_; }
  std::filesystem::path settings_file() const { return config_.path() / kIdentifier / kNativeAudioFileName; }

  void play(const std::string& item_id, const std::string& audio_url, std::optional<std::string> volume = {}) const {
    std::vector<std::pair<std::string, std::string>> q{{"item_id", item_id}, {"audio_url", audio_url}};
    if (volume) q.emplace_back("volume", *volume);
    // Form-encodes item_id, audio_url and the optional volume into a tts-play URL and passes it
    // straight to the play handler, as the page would. The result arrives later through the
    // window.
    handle_tts_play(app_, *Url::parse("https://desktop-bridge.vexo.invalid/tts-play?" + form_encode_pairs(q)));
  }
  void stop() const { handle_tts_stop(app_); }
  json device_action(const std::string& action, std::vector<std::pair<std::string, std::string>> q) const {
    handle_audio_action(app_, *Url::parse("https://desktop-bridge.vexo.invalid/" + action + "?" + form_encode_pairs(q)),
                        action);
    // Needs the window. It returns the newest audio answer already recorded without waiting, so it
    // only sees answers that were evaluated before the handler returned.
    return window_->audio_answer();
  }

 private:
  // Declared before app_, so the folder exists before the app is built and is removed only after
  // the app is destroyed.
  TempDir config_;
  platform::App app_;
  std::shared_ptr<NativeTtsController> controller_;
  std::shared_ptr<RecordingWindow> window_;
};

// ---- clips ------------------------------------------------------------------------------------

// An MP3 made now with sox and lame: a sine tone of the given length.
inline std::vector<unsigned char> make_tone_mp3(const std::filesystem::path& dir, double seconds,
                                                int frequency = 440) {
  // File names carry the frequency and length, so calls with the same values in one folder
  // overwrite the same files.
  auto wav = dir / ("tone-" + std::to_string(frequency) + "-" + std::to_string(seconds) + ".wav");
  auto mp3 = wav;
  mp3.replace_extension(".mp3");
  // sox makes a 44.1 kHz mono 16-bit sine WAV and lame encodes it at 64 kbit/s; a nonzero exit
  // from the shell command throws.
  std::string cmd = "sox -q -n -r 44100 -c 1 -b 16 '" + wav.string() + "' synth " + std::to_string(seconds) +
                    " sine " + std::to_string(frequency) + " vol 0.8 && lame --quiet -b 64 '" + wav.string() + "' '" +
                    mp3.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sox/lame failed: " + cmd);
  std::ifstream in(mp3, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The clip behind an ID3v2 tag whose padding makes the whole file exactly `size` bytes.
inline std::string pad_mp3_to(const std::vector<unsigned char>& mp3, std::size_t size) {
  // The 10 bytes are the tag header, six written here and a four-byte size, and the tag body fills
  // the rest. For example, size 5000 with a 1200-byte clip gives a 3790-byte tag. size must be at
  // least mp3.size() + 10.
  std::size_t tag = size - 10 - mp3.size();
  std::string out = std::string("ID3\x03\x00\x00", 6);
  // Writes the tag size in four bytes of 7 bits each, highest first (shifts 21, 14, 7, 0), as
  // ID3v2 sizes are written; 3790 becomes 0, 0, 29, 78.
  for (int shift = 21; shift >= 0; shift -= 7) out += static_cast<char>((tag >> shift) & 0x7F);
  // Zero padding that a decoder skips as part of the tag before it reaches the MPEG frames.
  out.append(tag, '\0');
  out.append(mp3.begin(), mp3.end());
  return out;
}

}  // namespace vexo::native_tts::testing
