// Playback on a real PulseAudio server with named null sinks (scripts/services/20-pulseaudio.sh).
// Recording each sink's monitor shows where the sound really went.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "common/text.hpp"
#include "support/https_panel.hpp"
#include "support/require_service.hpp"
#include "tts_fixture.hpp"

extern char** environ;

namespace vexo::native_tts::testing {
namespace {

using vexo::testing::HttpsPanel;
using vexo::testing::PanelRequest;
using vexo::testing::PanelResponse;

constexpr int kRate = 44100;
const std::string kStudio = "Studio Headphones", kDefault = "Głośniki USB", kHdmi = "HDMI Monitor";
const std::map<std::string, std::string> kSinkOf = {
    {kStudio, "studio_headphones"}, {kDefault, "glosniki_usb"}, {kHdmi, "hdmi_monitor"}};

struct Sound {
  double peak = 0;  // of full scale
  double span = 0;  // seconds from the first to the last sample above 1 % of full scale
};

// Records one sink's monitor (16-bit mono) with parec until finish().
class MonitorRecording {
 public:
  MonitorRecording(const std::string& sink, const std::filesystem::path& file) : file_(file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string device = sink + ".monitor";
    std::vector<std::string> args = {"parec", "-d", device, "--raw", "--format=s16le", "--rate=44100",
                                     "--channels=1", "--latency-msec=20"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~MonitorRecording() { finish(); }
  Sound finish() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Sound s;
    std::size_t n = bytes.size() / 2, first = n, last = 0;
    for (std::size_t i = 0; i < n; ++i) {
      int16_t v;
      std::memcpy(&v, bytes.data() + 2 * i, 2);
      double a = std::abs(static_cast<double>(v)) / 32768.0;
      s.peak = std::max(s.peak, a);
      if (a > 0.01) {
        first = std::min(first, i);
        last = i;
      }
    }
    if (first < n) s.span = static_cast<double>(last - first) / kRate;
    return s;
  }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

// Records every named sink while it lives.
class AllMonitors {
 public:
  explicit AllMonitors(const std::filesystem::path& dir) {
    for (const auto& [label, sink] : kSinkOf) recordings_.emplace(label, std::make_unique<MonitorRecording>(sink, dir / (sink + ".raw")));
    std::this_thread::sleep_for(300ms);  // let the readers connect
  }
  std::map<std::string, Sound> finish() {
    std::this_thread::sleep_for(300ms);  // the tail of the clip
    std::map<std::string, Sound> out;
    for (auto& [label, r] : recordings_) out[label] = r->finish();
    return out;
  }

 private:
  std::map<std::string, std::unique_ptr<MonitorRecording>> recordings_;
};

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return std::string(vexo::trim_unicode(out));
}

class Pulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("PULSE_SERVER")) return;
    dir_ = new TempDir();
    auto one = make_tone_mp3(dir_->path(), 1.0);
    auto three = make_tone_mp3(dir_->path(), 3.0, 660);
    short_clip_ = new std::string(one.begin(), one.end());
    long_clip_ = new std::string(three.begin(), three.end());
  }
  static void TearDownTestSuite() {
    delete short_clip_;
    delete long_clip_;
    delete dir_;
  }
  void SetUp() override {
    VEXO_REQUIRE_SERVICE(std::getenv("PULSE_SERVER"),
                         "no test sound server: PULSE_SERVER is not set (scripts/services/20-pulseaudio.sh starts one)");
    panel_.use_for_curl();
    panel_.route("/media/tts/VE-0000000001.mp3", [](const PanelRequest&) { return PanelResponse::with_status(200, *short_clip_); });
    panel_.route("/media/tts/VE-0000000003.mp3", [](const PanelRequest&) { return PanelResponse::with_status(200, *long_clip_); });
    app_ = std::make_unique<TtsApp>(nullptr);  // the real SDL2 back end
  }

  json devices() { return app_->device_action("audio-devices", {{"request_id", "list"}})["devices"]; }
  bool listed(const std::string& name) {
    for (const auto& d : devices())
      if (d["name"] == name) return true;
    return false;
  }
  void choose(const std::string& name) {
    json a = app_->device_action("audio-set-device", {{"request_id", "set"}, {"device_id", output_device_id(name)}});
    ASSERT_EQ(a["ok"], true) << a.dump();
    ASSERT_EQ(a["selectedDeviceName"], name);
  }
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 200; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  static std::string clip(int n) { return HttpsPanel::url("/media/tts/VE-000000000" + std::to_string(n) + ".mp3"); }

  static TempDir* dir_;
  static std::string* short_clip_;
  static std::string* long_clip_;
  HttpsPanel panel_;
  std::unique_ptr<TtsApp> app_;
};
TempDir* Pulse::dir_ = nullptr;
std::string* Pulse::short_clip_ = nullptr;
std::string* Pulse::long_clip_ = nullptr;

TEST_F(Pulse, ListsTheSinksByNameDefaultFirst) {
  std::vector<std::string> names;
  json list = devices();
  for (const auto& d : list)
    if (kSinkOf.contains(d["name"].get<std::string>())) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{kDefault, kHdmi, kStudio}));
  EXPECT_EQ(list[0]["name"], kDefault);
  EXPECT_EQ(list[0]["isDefault"], true);
  EXPECT_EQ(list[0]["id"], output_device_id(kDefault));
}

TEST_F(Pulse, PlaysOnTheChosenSinkOnly) {
  choose(kStudio);
  AllMonitors monitors(dir_->path());
  app_->play("VE-0000000001", clip(1));
  auto r = app_->window().tts(1);
  auto sound = monitors.finish();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["status"], "played") << r[0].dump();
  EXPECT_EQ(r[0]["deviceName"], kStudio);
  EXPECT_GE(r[0]["playbackMs"].get<std::uint64_t>(), 950u);
  EXPECT_GT(sound[kStudio].peak, 0.3);
  EXPECT_GE(sound[kStudio].span, 0.95) << "the end of the clip was cut off";
  EXPECT_EQ(sound[kDefault].peak, 0.0);
  EXPECT_EQ(sound[kHdmi].peak, 0.0);
}

TEST_F(Pulse, VolumeScalesTheSound) {
  choose(kHdmi);
  AllMonitors monitors(dir_->path());
  app_->play("VE-0000000001", clip(1), "0.25");
  auto r = app_->window().tts(1);
  auto sound = monitors.finish();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["status"], "played");
  // The tone peaks at 0.8 of full scale.
  EXPECT_NEAR(sound[kHdmi].peak, 0.2, 0.05);
  EXPECT_EQ(sound[kStudio].peak, 0.0);
}

TEST_F(Pulse, StopSilencesTheSink) {
  LogReader log;
  choose(kHdmi);
  AllMonitors monitors(dir_->path());
  app_->play("VE-0000000003", clip(3));
  ASSERT_TRUE(eventually([&] { return log.has_containing("Native TTS: start VE-0000000003"); }));
  std::this_thread::sleep_for(500ms);
  app_->stop();
  auto r = app_->window().tts(1);
  auto sound = monitors.finish();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["status"], "stopped");
  EXPECT_EQ(r[0]["deviceName"], kHdmi);
  EXPECT_LT(r[0]["playbackMs"].get<std::uint64_t>(), 1500u);
  EXPECT_GT(sound[kHdmi].peak, 0.3);
  EXPECT_GT(sound[kHdmi].span, 0.3);
  EXPECT_LT(sound[kHdmi].span, 1.5) << "sound went on after the stop (clip is 3 s)";
}

TEST_F(Pulse, AVanishedDeviceFallsBackToTheDefault) {
  LogReader log;
  std::string module = run(R"(pactl load-module module-null-sink sink_name=vexo_vanishing )"
                           R"("sink_properties=\"device.description='Vanishing Speaker'\"")");
  ASSERT_FALSE(module.empty());
  // Unloaded in the middle of the test, and at its end whatever happens.
  auto unload = [&module] {
    if (!module.empty()) run("pactl unload-module " + module);
    module.clear();
  };
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{unload};
  ASSERT_TRUE(eventually([&] { return listed("Vanishing Speaker"); }));
  choose("Vanishing Speaker");
  unload();
  ASSERT_TRUE(eventually([&] { return !listed("Vanishing Speaker"); }));

  AllMonitors monitors(dir_->path());
  app_->play("VE-0000000001", clip(1));
  auto r = app_->window().tts(1);
  auto sound = monitors.finish();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["status"], "played") << r[0].dump();
  EXPECT_EQ(r[0]["deviceName"], kDefault);
  EXPECT_TRUE(log.matches(R"(\[WARN\] Native TTS: zapisane urządzenie id=)" + output_device_id("Vanishing Speaker") +
                          R"( nie istnieje w aktualnej enumeracji \(\d+ ms\) — fallback domyślny)"));
  EXPECT_TRUE(log.matches(R"(\[INFO\] Native TTS: uruchomiono fallback na domyślne urządzenie 'Głośniki USB' \(otwarcie=\d+ ms\))"));
  EXPECT_GT(sound[kDefault].peak, 0.3);
  EXPECT_EQ(sound[kStudio].peak, 0.0);
  EXPECT_EQ(sound[kHdmi].peak, 0.0);
  // The choice stays saved for when the device comes back.
  EXPECT_EQ(app_->device_action("audio-status", {{"request_id", "s"}})["selectedDeviceId"],
            output_device_id("Vanishing Speaker"));
}

}  // namespace
}  // namespace vexo::native_tts::testing
