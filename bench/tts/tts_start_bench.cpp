// Prints how long a text-to-speech clip takes to start: startTotalMs, split into the download,
// the decoder and the device, as the median of several runs. The clip (5 s, made with sox and
// lame) comes from the local HTTPS panel and plays on a real PulseAudio sink.
//
// The panel's test CA is trusted the way the program trusts the real panel: it is appended to a
// copy of the system's CA bundle (curl's built-in bundle), and the client takes that copy as its
// bundle, so every connection pays what the system bundle costs. (libcurl reads no SSL_CERT_FILE.)
//
// The first clip of a process is measured apart, in fresh processes (each waits 1 s after the
// controller is built, as the program waits at least for the panel to load before any clip);
// later clips are measured in one process, once on the saved device (which enumerates the
// devices first) and once on the default device.
//
//   eval "$(bash scripts/services/20-pulseaudio.sh start)"
//   build/bench/tts/bench_tts_start [runs]
//   bash scripts/services/20-pulseaudio.sh stop
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/http_route.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "native_tts/audio_actions.hpp"
#include "native_tts/controller.hpp"
#include "native_tts/tts_playback.hpp"
#include "platform/app.hpp"
#include "platform/app_core.hpp"
#include "support/https_panel.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace nt = vexo::native_tts;

namespace {

const std::string kPrefix = "window.__VEXO_NATIVE_TTS_RESULT__ && window.__VEXO_NATIVE_TTS_RESULT__(";

// Window "main" that keeps the results handed to the page.
class ResultWindow final : public vexo::platform::Window {
 public:
  const std::string& label() const override { return label_; }
  vexo::platform::Result show() override { return {}; }
  vexo::platform::Result hide() override { return {}; }
  vexo::platform::Result unminimize() override { return {}; }
  vexo::platform::Result set_focus() override { return {}; }
  vexo::platform::Result close() override { return {}; }
  vexo::platform::Result set_always_on_top(bool) override { return {}; }
  vexo::platform::Result set_ignore_cursor_events(bool) override { return {}; }
  vexo::platform::Result navigate(const vexo::Url&) override { return {}; }
  vexo::platform::Result reload() override { return {}; }
  vexo::platform::Result clear_browsing_data() override { return {}; }
  vexo::platform::Result eval_with_result(std::string s, std::function<void(std::string)> done) override {
    auto r = eval(std::move(s));
    done("null");
    return r;
  }
  std::expected<vexo::Url, std::string> url() const override { return std::unexpected(std::string("none")); }
  std::expected<vexo::platform::LogicalSize, std::string> inner_size() const override { return {}; }
  std::expected<vexo::platform::LogicalPosition, std::string> outer_position() const override { return {}; }
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }

  vexo::platform::Result eval(std::string script) override {
    if (script.starts_with(kPrefix)) {
      std::lock_guard lock(mutex_);
      results_.push_back(json::parse(script.substr(kPrefix.size(), script.size() - kPrefix.size() - 2)));
      cv_.notify_all();
    }
    return {};
  }
  json next(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 30s, [&] { return results_.size() > index; })) return json();
    return results_[index];
  }

 private:
  std::string label_ = "main";
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> results_;
};

std::uint64_t median(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool log_has_start(const std::filesystem::path& log, const std::string& item, std::size_t from) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return text.find("Native TTS: start " + item) != std::string::npos;
}

struct Figures {
  std::vector<std::uint64_t> download, decode, open, total;
  std::string name;
  void add(const json& r) {
    const auto t = r["startTotalMs"].get<std::uint64_t>(), d = r["downloadMs"].get<std::uint64_t>(),
               o = r["deviceOpenMs"].get<std::uint64_t>();
    download.push_back(d);
    open.push_back(o);
    decode.push_back(t >= d + o ? t - d - o : 0);  // decoder start plus the small steps between
    total.push_back(t);
    name = r["deviceName"];
  }
  void print(std::string label) const {
    // Pad by characters, not bytes, so Polish names line up.
    std::size_t chars = 0;
    for (unsigned char c : label) chars += (c & 0xC0) != 0x80;
    label.append(chars < 34 ? 34 - chars : 0, ' ');
    std::printf("%s %7llu ms %7llu ms %7llu ms %9llu ms\n", label.c_str(),
                static_cast<unsigned long long>(median(download)), static_cast<unsigned long long>(median(decode)),
                static_cast<unsigned long long>(median(open)), static_cast<unsigned long long>(median(total)));
  }
};

constexpr const char* kClipPath = "/media/tts/VE-0000000005.mp3";

// The panel, the clip, the CA bundle and a controller with its "main" window, for one process.
struct Bench {
  std::filesystem::path tmp = std::filesystem::temp_directory_path() / ("vexo-tts-bench-" + std::to_string(getpid()));
  std::filesystem::path log_file;
  std::string clip;
  vexo::testing::HttpsPanel panel;
  vexo::platform::App app = vexo::platform::App::headless("pl.orvelgreymantle.vexocontrol");
  std::shared_ptr<ResultWindow> window = std::make_shared<ResultWindow>();
  std::size_t index = 0;

  bool start(const std::string& mp3) {
    std::filesystem::create_directories(tmp);
    setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    vexo::set_log_dir(tmp);
    log_file = tmp / vexo::kLogFileName;
    std::ifstream in(mp3, std::ios::binary);
    clip.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    panel.route(kClipPath, [this](const vexo::testing::PanelRequest&) {
      auto r = vexo::testing::PanelResponse::with_status(200, clip);
      r.headers.emplace_back("Content-Type", "audio/mpeg");
      return r;
    });
    // The system bundle with the test CA appended.
    const auto bundle = tmp / "ca-bundle.crt";
    {
      std::ofstream out(bundle, std::ios::binary);
      std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary), test(panel.ca_file(), std::ios::binary);
      if (!system || !test) {
        std::fprintf(stderr, "cannot read the system CA bundle or the test CA\n");
        return false;
      }
      out << system.rdbuf() << '\n' << test.rdbuf();
    }
    vexo::set_http_route({{vexo::testing::HttpsPanel::host() + ":443:127.0.0.1:" + std::to_string(panel.port())},
                          bundle.string()});
    auto controller = nt::native_tts_controller_new(app);
    if (!controller) {
      std::fprintf(stderr, "controller: %s\n", controller.error().c_str());
      return false;
    }
    app.manage(*controller);
    app.core().add_window(window);
    return true;
  }
  ~Bench() { std::filesystem::remove_all(tmp); }

  static vexo::Url bridge(const std::string& query) {
    return *vexo::Url::parse("https://desktop-bridge.vexo.invalid/x?" + query);
  }
  void choose(const std::string& device) {
    nt::handle_audio_action(
        app, bridge("request_id=b&device_id=" + vexo::form_encode(device.empty() ? "" : nt::output_device_id(device))),
        "audio-set-device");
  }
  // Plays the clip until it has started, stops it and returns its result.
  json play_once() {
    std::error_code ec;
    const auto from = std::filesystem::file_size(log_file, ec);
    nt::handle_tts_play(app, bridge("item_id=VE-0000000005&audio_url=" +
                                    vexo::form_encode(vexo::testing::HttpsPanel::url(kClipPath))));
    // Only the start matters: stop once playback has begun.
    for (int w = 0; w < 3000 && !log_has_start(log_file, "VE-0000000005", ec ? 0 : from); ++w)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);  // so that it has played for a measurable time
    nt::handle_tts_stop(app);
    json r = window->next(index++);
    if (r.is_null() || r["status"] != "stopped" || r["playbackMs"] == 0) {
      std::fprintf(stderr, "unexpected result %s\n", r.dump().c_str());
      return json();
    }
    return r;
  }
};

// A fresh process: its first clip, printed as one JSON line.
int first_clip(const std::string& mp3) {
  Bench b;
  if (!b.start(mp3)) return 1;  // a new settings folder: no saved device
  std::this_thread::sleep_for(1s);
  json r = b.play_once();
  if (r.is_null()) return 1;
  std::printf("%s\n", r.dump().c_str());
  std::fflush(stdout);
  std::_Exit(0);  // the audio library's threads need no orderly end here
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--first") return first_clip(argv[2]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  if (!std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "PULSE_SERVER is not set: start scripts/services/20-pulseaudio.sh first\n");
    return 1;
  }
  auto clip_dir = std::filesystem::temp_directory_path() / ("vexo-tts-bench-clip-" + std::to_string(getpid()));
  std::filesystem::create_directories(clip_dir);
  const std::string wav = (clip_dir / "clip.wav").string(), mp3 = (clip_dir / "clip.mp3").string();
  const std::string make = "sox -q -n -r 44100 -c 1 -b 16 '" + wav + "' synth 5 sine 440 vol 0.5 && lame --quiet -b 64 '" +
                           wav + "' '" + mp3 + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "could not make the clip (sox, lame)\n");
    return 1;
  }

  std::printf("text-to-speech start latency, 5 s clip (%ju bytes), median of %d runs\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(mp3)), runs);
  std::printf("%-34s %10s %10s %10s %12s\n", "clip, output", "download", "decode", "device", "startTotal");

  Figures first;
  for (int i = 0; i < runs; ++i) {
    const std::string cmd = std::string("\"") + argv[0] + "\" --first '" + mp3 + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[4096] = {};
    const bool got = p && std::fgets(line, sizeof line, p);
    if (p) pclose(p);
    json r = got ? json::parse(line, nullptr, false) : json();
    if (!r.is_object()) {
      std::fprintf(stderr, "first-clip run %d failed\n", i + 1);
      return 1;
    }
    first.add(r);
  }
  first.print("first of a process, default: " + first.name);

  Bench b;
  if (!b.start(mp3)) return 1;
  for (const std::string device : {"Studio Headphones", ""}) {
    b.choose(device);
    Figures later;
    for (int i = 0; i < runs + 1; ++i) {  // the first run warms up and is dropped
      json r = b.play_once();
      if (r.is_null()) return 1;
      if (i > 0) later.add(r);
    }
    later.print(std::string("later, ") + (device.empty() ? "default: " : "saved: ") + later.name);
  }
  std::filesystem::remove_all(clip_dir);
  return 0;
}
