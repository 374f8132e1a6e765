// The playback thread against the local HTTPS panel, with a scripted audio back end standing in
// for the device cases that a real sound server cannot be made to produce on request.
#include <gmock/gmock.h>

#include "common/http_route.hpp"
#include "platform/audio/mp3_decoder.hpp"
#include "support/https_panel.hpp"
#include "tts_fixture.hpp"

namespace vexo::native_tts::testing {
namespace {

using vexo::testing::HttpsPanel;
using vexo::testing::PanelRequest;
using vexo::testing::PanelResponse;

// The download size limit. The tests probe just over it, exactly at it, and well past it, and the
// error text calls it 16 MB.
constexpr std::size_t kLimit = 16 * 1024 * 1024;

std::string clip_path(const std::string& id) { return "/media/tts/" + id + ".mp3"; }
// Gives the full HTTPS address the controller downloads each clip from.
std::string clip_url(const std::string& id) { return HttpsPanel::url(clip_path(id)); }

// Escapes a literal for use inside a regular expression.
std::string re(std::string_view text) {
  // Matches every regex metacharacter. regex_replace then writes each match with a backslash
  // before it ($& is the match), so "(a.b)" becomes "\(a\.b\)".
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

class Playback : public ::testing::Test {
 protected:
  // sox and lame run once for the whole suite to make a 0.4 s tone, which is kept in heap-held
  // statics that TearDownTestSuite frees.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto bytes = make_tone_mp3(dir_->path(), 0.4);
    clip_ = new std::string(bytes.begin(), bytes.end());
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete dir_;
  }
  void SetUp() override {
    // Each test gets its own panel, and curl routing is pointed at it before any client is built.
    panel_.use_for_curl();
    backend_ = std::make_shared<ScriptedBackend>();
    // Three devices are listed so that a choice by name can be told apart from the default, which
    // stays Zeta.
    backend_->names = {std::string("beta"), std::string("Alpha"), std::string("Zeta")};
  }

  void serve(const std::string& id, PanelResponse r) {
    // The response is copied into the handler, so every request to that path gets the same answer.
    panel_.route(clip_path(id), [r](const PanelRequest&) { return r; });
  }
  void serve_clip(const std::string& id, std::chrono::milliseconds delay = 0ms) {
    PanelResponse r = PanelResponse::with_status(200, *clip_);
    r.headers.emplace_back("Content-Type", "audio/mpeg");
    // The delay holds back the response so a download stays in flight.
    r.delay = delay;
    serve(id, r);
  }
  // Saves `id` as the chosen device before the controller starts.
  static std::function<void(const std::filesystem::path&)> saved(std::string id) {
    return [id](const std::filesystem::path& dir) {
      std::filesystem::create_directories(dir);
      // Writes the settings file the controller reads at start, with the id JSON-escaped.
      std::ofstream(dir / kNativeAudioFileName) << "{\"outputDeviceId\":" << json(id).dump() << "}";
    };
  }
  // Polls every 5 ms until cond holds or the limit passes, and returns whether it held.
  bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  static TempDir* dir_;
  static std::string* clip_;
  HttpsPanel panel_;
  std::shared_ptr<ScriptedBackend> backend_;
};
TempDir* Playback::dir_ = nullptr;
std::string* Playback::clip_ = nullptr;

TEST_F(Playback, PlaysOnTheDefaultDevice) {
  LogReader log;
  TtsApp t(backend_);
  serve_clip("VE-0000000001");
  // The volume is sent as the text "0.5" and must reach the sink as 0.5f.
  t.play("VE-0000000001", clip_url("VE-0000000001"), "0.5");
  auto r = t.window().tts(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["itemId"], "VE-0000000001");
  EXPECT_EQ(r[0]["ok"], true);
  EXPECT_EQ(r[0]["status"], "played");
  EXPECT_EQ(r[0]["detail"], "");
  EXPECT_EQ(r[0]["deviceName"], "Zeta");
  // Download and device-open times are parts of the start total, so neither may exceed it.
  EXPECT_LE(r[0]["downloadMs"].get<std::uint64_t>(), r[0]["startTotalMs"].get<std::uint64_t>());
  EXPECT_LE(r[0]["deviceOpenMs"].get<std::uint64_t>(), r[0]["startTotalMs"].get<std::uint64_t>());
  // The first script must match exactly, key order included, so this field order is what the page
  // receives.
  EXPECT_TRUE(std::regex_match(t.window().scripts()[0],
                               std::regex(re(kTtsPrefix) + R"(\{"itemId":"VE-0000000001","ok":true,"status":"played",)"
                                          R"("detail":"","downloadMs":\d+,"deviceOpenMs":\d+,"playbackMs":\d+,)"
                                          R"("startTotalMs":\d+,"deviceName":"Zeta"\}\);)")));

  auto sinks = backend_->sink_records();
  ASSERT_EQ(sinks.size(), 1u);
  // With no saved device, the stream opens under the default label while the reported name comes
  // from default_output.
  EXPECT_EQ(sinks[0]->device, "<default>");
  EXPECT_FLOAT_EQ(sinks[0]->volume, 0.5f);
  EXPECT_GT(sinks[0]->samples, 10000u);  // the whole 0.4 s tone was decoded
  EXPECT_EQ(backend_->enumerations, 0);  // no saved device: no enumeration

  auto requests = panel_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "VEXO-Control-Desktop-Native-TTS/2.0.7");

  EXPECT_TRUE(log.has("[INFO] Native TTS: odebrano VE-0000000001"));
  EXPECT_TRUE(log.matches(R"(\[INFO\] Native TTS: start VE-0000000001 download=\d+ ms device=\d+ ms total=\d+ ms output=Zeta)"));
  EXPECT_TRUE(log.matches(R"(\[INFO\] Native TTS: zakończono VE-0000000001 \(download=\d+ ms, device=\d+ ms, playback=\d+ ms, output=Zeta\))"));
  EXPECT_FALSE(log.has_containing("[WARN]"));
  EXPECT_FALSE(log.has_containing("fallback"));
}

TEST_F(Playback, HttpErrorsAndRedirectsAreNotFollowed) {
  LogReader log;
  TtsApp t(backend_);
  struct Case {
    std::string id;
    PanelResponse response;
    std::string detail;
  };
  // The redirect points at a clip that is served, so following it would succeed. Unknown codes get
  // a placeholder reason in the detail.
  const Case cases[] = {
      {"VE-0000000302", PanelResponse::redirect(clip_url("VE-00000000AA")), "HTTP 302 Found"},
      {"VE-0000000404", PanelResponse::with_status(404, "missing"), "HTTP 404 Not Found"},
      {"VE-0000000599", PanelResponse::with_status(599, "odd"), "HTTP 599 <unknown status code>"},
  };
  serve_clip("VE-00000000AA");
  for (const auto& c : cases) serve(c.id, c.response);
  for (const auto& c : cases) {
    t.play(c.id, clip_url(c.id));
    // Reads how many results exist now without waiting, then waits for one more, so each case is
    // checked against its own result.
    auto r = t.window().tts(t.window().tts(0, 0ms).size() + 1).back();
    EXPECT_EQ(r["itemId"], c.id);
    EXPECT_EQ(r["status"], "http_error");
    EXPECT_EQ(r["detail"], c.detail);
    EXPECT_EQ(r["deviceOpenMs"], 0);
    EXPECT_EQ(r["playbackMs"], 0);
    EXPECT_EQ(r["deviceName"], "");
    EXPECT_TRUE(log.has("[ERROR] Native TTS: http_error " + c.id + ": " + c.detail));
  }
  // Proves the redirect target was never requested.
  EXPECT_EQ(panel_.request_count(clip_path("VE-00000000AA")), 0u);
  EXPECT_TRUE(backend_->opened.empty());
}

TEST_F(Playback, SizeLimit) {
  // The 3 s HTTP limit bounds the first case if its one-byte body were ever read.
  TtsApp t(backend_, true, 3s);
  // Announced too large: rejected from the head alone. The body is one byte, so reading it
  // would have waited for the rest and failed as a download error instead.
  PanelResponse announced = PanelResponse::with_status(200, "x");
  announced.headers.emplace_back("Content-Length", std::to_string(kLimit + 1));
  serve("VE-0000000A01", announced);
  // Exactly at the limit: a valid MP3 (the tone behind a padded tag) that plays.
  serve("VE-0000000A02", PanelResponse::with_status(
                             200, pad_mp3_to(std::vector<unsigned char>(clip_->begin(), clip_->end()), kLimit)));
  // One byte more without an announced length: read whole, then refused.
  PanelResponse chunked = PanelResponse::with_status(
      200, pad_mp3_to(std::vector<unsigned char>(clip_->begin(), clip_->end()), kLimit + 1));
  chunked.chunked = true;
  serve("VE-0000000A03", chunked);

  // Cases run in order on one app, and each waits for its own result before the next one starts.
  const std::pair<std::string, std::string> cases[] = {
      {"VE-0000000A01", "audio_too_large"}, {"VE-0000000A02", "played"}, {"VE-0000000A03", "audio_too_large"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    t.play(cases[i].first, clip_url(cases[i].first));
    // A longer wait, because a 16 MiB body is downloaded and decoded.
    auto r = t.window().tts(i + 1, 30s);
    ASSERT_EQ(r.size(), i + 1);
    EXPECT_EQ(r[i]["itemId"], cases[i].first);
    EXPECT_EQ(r[i]["status"], cases[i].second) << r[i].dump();
    if (cases[i].second == "audio_too_large") {
      EXPECT_EQ(r[i]["detail"], "Plik audio przekracza limit 16 MB");
      EXPECT_EQ(r[i]["deviceName"], "");
    }
  }
  ASSERT_EQ(backend_->sink_records().size(), 1u);  // only the clip at the limit reached a device
  EXPECT_GT(backend_->sink_records()[0]->samples, 10000u);
}

TEST_F(Playback, DownloadFailures) {
  LogReader log;
  // The 300 ms HTTP limit is what the hanging response trips.
  TtsApp t(backend_, true, 300ms);
  PanelResponse hang;
  hang.hang = true;
  serve("VE-0000000B01", hang);
  t.play("VE-0000000B01", clip_url("VE-0000000B01"));
  auto r = t.window().tts(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["status"], "download_failed");
  EXPECT_THAT(r[0]["detail"].get<std::string>(), ::testing::HasSubstr("timed out"));
  EXPECT_GE(r[0]["downloadMs"].get<std::uint64_t>(), 300u);
  // A failed download ends the attempt, so the total equals the download time.
  EXPECT_EQ(r[0]["downloadMs"], r[0]["startTotalMs"]);

  // Nothing listens: the library's own text.
  std::uint16_t closed;
  {
    // Starts a panel and destroys it at once, which gives a port with no listener.
    HttpsPanel gone;
    closed = gone.port();
  }
  // Routes the panel host to that dead port while keeping the panel's CA file.
  vexo::set_http_route({{"panel.vexo.test:443:127.0.0.1:" + std::to_string(closed)}, panel_.ca_file()});
  t.play("VE-0000000B02", clip_url("VE-0000000B02"));
  r = t.window().tts(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["status"], "download_failed");
  // "onnect" matches both "Connect" and "connect" in the library's text.
  EXPECT_THAT(r[1]["detail"].get<std::string>(), ::testing::HasSubstr("onnect"));
  EXPECT_TRUE(log.has("[ERROR] Native TTS: download_failed VE-0000000B02: " + r[1]["detail"].get<std::string>()));
  EXPECT_TRUE(backend_->opened.empty());
}

TEST_F(Playback, DataThatIsNotMp3OpensNoDevice) {
  LogReader log;
  // A device is saved, so zero enumerations prove that device choice is never reached when
  // decoding fails first.
  TtsApp t(backend_, true, 15s, saved(output_device_id("Alpha")));
  std::string html;
  // 200 copies of a 36-byte line make 7200 bytes for the decoder to scan without finding a frame.
  for (int i = 0; i < 200; ++i) html += "<html><body>Not found</body></html>\n";
  serve("VE-0000000C01", PanelResponse::with_status(200, html));
  t.play("VE-0000000C01", clip_url("VE-0000000C01"));
  auto r = t.window().tts(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["status"], "decode_failed");
  EXPECT_EQ(r[0]["detail"], "no MPEG audio frames found");
  EXPECT_EQ(r[0]["deviceOpenMs"], 0);
  EXPECT_EQ(r[0]["deviceName"], "");
  EXPECT_TRUE(backend_->opened.empty());
  EXPECT_EQ(backend_->enumerations, 0);
  EXPECT_TRUE(log.has("[ERROR] Native TTS: decode_failed VE-0000000C01: " + r[0]["detail"].get<std::string>()));
}

TEST(Mp3Decoding, ErrorTexts) {
  // No frame before the end: a text of our own, as the library only says it is done. Where the
  // library gives up on its own, its text is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"", "no MPEG audio frames found"},
      {"<html><body>Not found</body></html>\n", "no MPEG audio frames found"},
      {std::string("ID3\x03\x00\x00\x00\x00\x00\x10", 10) + std::string(16, '\0'), "no MPEG audio frames found"},
      {std::string(100000, '\xFF'), "Failed to find valid MPEG data within limit on resync. (code 28)"},
      // An ID3v2 header claiming a 136 MB tag: skipped, never held in memory.
      {std::string("ID3\x04\x00\x00\x41\x00\x00\x00\x00\x00\x00\x00\xff\x7f\x84\x00", 18), "no MPEG audio frames found"},
  };
  // Each input must fail to open with exactly this text, and the size is printed to tell failing
  // cases apart.
  for (const auto& [data, text] : cases) {
    auto d = audio::Mp3Decoder::open(std::vector<unsigned char>(data.begin(), data.end()));
    ASSERT_FALSE(d) << data.size();
    EXPECT_EQ(d.error(), text) << data.size();
  }
}

TEST_F(Playback, BodyBeyondTheLimitIsReadButNotKept) {
  // 300 000 bytes in chunks, 100 000 kept: the memory held never grows past the kept limit + 1.
  PanelResponse chunked = PanelResponse::with_status(200, std::string(300000, 'x'));
  chunked.chunked = true;
  serve("VE-0000000A04", chunked);
  // Uses the HTTP client directly, without the controller.
  auto client = TtsHttpClient::build();
  ASSERT_TRUE(client) << client.error();
  auto response = (*client)->get(*Url::parse(clip_url("VE-0000000A04")));
  ASSERT_TRUE(response) << response.error();
  // Of the 300000 bytes received, only limit + 1 are kept, while received still counts all of
  // them. The capacity check shows no larger buffer was kept.
  auto body = response->read_body(100000);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->received, 300000u);
  EXPECT_EQ(body->data.size(), 100001u);
  EXPECT_LE(body->data.capacity(), 100001u);
}

// One client for every clip: later clips reuse the connection to the panel, and a download that
// stalls holds up neither the next clip nor the connection that the clips after it reuse.
TEST_F(Playback, ClipsShareAConnectionAndAStalledOneHoldsUpNoOther) {
  // The 1.5 s HTTP limit bounds how long the stalled download holds its connection.
  TtsApp t(backend_, true, 1500ms);
  PanelResponse hang;
  hang.hang = true;
  serve("VE-0000000F01", hang);
  serve_clip("VE-0000000F02");
  serve_clip("VE-0000000F03");

  t.play("VE-0000000F02", clip_url("VE-0000000F02"));
  ASSERT_EQ(t.window().tts(1).size(), 1u);
  t.play("VE-0000000F03", clip_url("VE-0000000F03"));
  ASSERT_EQ(t.window().tts(2).size(), 2u);
  EXPECT_EQ(panel_.request_count(clip_path("VE-0000000F03")), 1u);
  // Two clips in a row were fetched over one connection.
  EXPECT_EQ(panel_.connection_count(), 1u);

  t.play("VE-0000000F01", clip_url("VE-0000000F01"));
  // Waits until the stalled request reaches the panel before the next play, so the next clip runs
  // alongside it.
  ASSERT_TRUE(wait_until([&] { return panel_.request_count(clip_path("VE-0000000F01")) == 1; }));
  t.play("VE-0000000F02", clip_url("VE-0000000F02"));
  auto r = t.window().tts(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2]["itemId"], "VE-0000000F02");  // done while the stalled one still waits
  EXPECT_EQ(r[2]["status"], "played");
  // The stalled download ends only when its 1.5 s limit passes.
  r = t.window().tts(4);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[3]["itemId"], "VE-0000000F01");
  EXPECT_EQ(r[3]["status"], "download_failed");

  // The stalled transfer's connection is dropped; the next clip takes the live one.
  t.play("VE-0000000F03", clip_url("VE-0000000F03"));
  r = t.window().tts(5);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[4]["status"], "played");
  // A count of 2 means one new connection in all: none was opened for the clip after the stalled
  // one.
  EXPECT_EQ(panel_.connection_count(), 2u);
}

// The certificate store is built once and kept, but never trusts more than it was given: a panel
// certificate from a CA outside the bundle is refused, and the right bundle is taken up again.
TEST_F(Playback, KeptCertificateStoreStillVerifiesThePanel) {
  serve_clip("VE-0000000F04");
  auto client = TtsHttpClient::build();
  ASSERT_TRUE(client) << client.error();
  const auto url = *Url::parse(clip_url("VE-0000000F04"));
  // Sends the panel host to this panel's port but verifies with the system CA bundle in place of
  // the panel's.
  const std::string connect_to = HttpsPanel::host() + ":443:127.0.0.1:" + std::to_string(panel_.port());
  vexo::set_http_route({{connect_to}, "/etc/ssl/certs/ca-certificates.crt"});
  auto refused = (*client)->get(url);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("certificate"));
  // The handshake failed, so no request reached the route.
  EXPECT_EQ(panel_.request_count(clip_path("VE-0000000F04")), 0u);

  // Restores the panel's own route and CA file for the same client.
  panel_.use_for_curl();
  // Two gets in a row on that client both verify and fetch the whole clip.
  for (int i = 0; i < 2; ++i) {
    auto response = (*client)->get(url);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200);
    auto body = response->read_body(kLimit);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->data.size(), clip_->size());
  }
  EXPECT_EQ(panel_.request_count(clip_path("VE-0000000F04")), 2u);
}

TEST_F(Playback, NewerPlayStopsTheFirstWithItsPlaybackTimeSoFar) {
  TtsApp t(backend_);
  serve_clip("VE-0000000D01");
  // A 10 s play time keeps the first clip playing until something stops it.
  backend_->play_for = 10s;
  t.play("VE-0000000D01", clip_url("VE-0000000D01"));
  ASSERT_TRUE(wait_until([&] {
    auto s = backend_->sink_records();
    return !s.empty() && s[0]->played;
  }));
  // At least 150 ms of playback pass before the second play, which gives the lower bound checked
  // below.
  std::this_thread::sleep_for(150ms);
  // The second clip's sink is created later and ends after 50 ms.
  backend_->play_for = 50ms;
  t.play("VE-0000000D01", clip_url("VE-0000000D01"));  // the same item id again
  auto r = t.window().tts(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["itemId"], "VE-0000000D01");
  EXPECT_EQ(r[0]["status"], "stopped");
  EXPECT_EQ(r[0]["ok"], false);
  EXPECT_EQ(r[0]["detail"], "");
  EXPECT_GE(r[0]["playbackMs"].get<std::uint64_t>(), 150u);
  // Far below 10 s, so playbackMs measures up to the stop rather than the full play time.
  EXPECT_LT(r[0]["playbackMs"].get<std::uint64_t>(), 5000u);
  EXPECT_EQ(r[0]["deviceName"], "Zeta");
  EXPECT_EQ(r[1]["itemId"], "VE-0000000D01");
  EXPECT_EQ(r[1]["status"], "played");
  EXPECT_TRUE(backend_->sink_records()[0]->stopped);
  EXPECT_FALSE(backend_->sink_records()[1]->stopped);
}

TEST_F(Playback, AClipStillDownloadingEndsStoppedAfterItsDownload) {
  TtsApp t(backend_);
  // The first response is held back 400 ms, so the second play arrives while it is still
  // downloading.
  serve_clip("VE-0000000E01", 400ms);
  serve_clip("VE-0000000E02");
  t.play("VE-0000000E01", clip_url("VE-0000000E01"));
  t.play("VE-0000000E02", clip_url("VE-0000000E02"));
  auto r = t.window().tts(2);
  ASSERT_EQ(r.size(), 2u);
  // Results may come in either order, so they are picked out by item id.
  const json& slow = r[0]["itemId"] == "VE-0000000E01" ? r[0] : r[1];
  const json& fast = r[0]["itemId"] == "VE-0000000E01" ? r[1] : r[0];
  EXPECT_EQ(fast["status"], "played");
  EXPECT_EQ(slow["status"], "stopped");
  EXPECT_GE(slow["downloadMs"].get<std::uint64_t>(), 390u);
  EXPECT_EQ(slow["deviceOpenMs"], 0);
  EXPECT_EQ(slow["playbackMs"], 0);
  EXPECT_EQ(slow["deviceName"], "");
  // Only the fast clip opened a device; the slow one stopped before device choice.
  EXPECT_EQ(backend_->sink_records().size(), 1u);
}

TEST_F(Playback, StopWhileTheDeviceOpens) {
  LogReader log;
  TtsApp t(backend_);
  serve_clip("VE-0000000F01");
  // Every open blocks from now until release_open.
  backend_->hold_open();
  t.play("VE-0000000F01", clip_url("VE-0000000F01"));
  // The open is held in place, and the 20 ms sleep makes deviceOpenMs at least about 15 ms.
  ASSERT_TRUE(backend_->wait_open_started());
  std::this_thread::sleep_for(20ms);
  // The stop arrives while the playback thread is inside open.
  t.stop();
  // Once the open completes, the thread must see the stop, stop the sink without playing it, and
  // report stopped.
  backend_->release_open();
  auto r = t.window().tts(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["status"], "stopped");
  EXPECT_EQ(r[0]["deviceName"], "Zeta");
  EXPECT_GE(r[0]["deviceOpenMs"].get<std::uint64_t>(), 15u);
  EXPECT_EQ(r[0]["playbackMs"], 0);
  auto sinks = backend_->sink_records();
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_TRUE(sinks[0]->stopped);
  EXPECT_FALSE(sinks[0]->played);
  EXPECT_FALSE(log.has_containing("Native TTS: start"));
  // Afterwards the slot is still usable and holds no entry.
  EXPECT_FALSE(t.controller().current_playback->unusable());
  bool empty = false;
  t.controller().current_playback->read([&](const auto& e) { empty = !e.has_value(); });
  EXPECT_TRUE(empty);
}

TEST_F(Playback, RejectedRequestLeavesTheClipPlayingAndStopEndsIt) {
  TtsApp t(backend_);
  serve_clip("VE-0000000F02");
  backend_->play_for = 10s;
  t.play("VE-0000000F02", clip_url("VE-0000000F02"));
  ASSERT_TRUE(wait_until([&] {
    auto s = backend_->sink_records();
    return !s.empty() && s[0]->played;
  }));
  // A URL on another host is rejected without touching the clip that is already playing.
  t.play("VE-0000000F03", "https://other.test/media/tts/VE-0000000F03.mp3");
  auto r = t.window().tts(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["status"], "rejected");
  // A short wait shows that the rejection stopped nothing.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(backend_->sink_records()[0]->stopped);
  // The explicit stop ends the first clip, and its stopped result is the second script.
  t.stop();
  r = t.window().tts(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["itemId"], "VE-0000000F02");
  EXPECT_EQ(r[1]["status"], "stopped");
  // A play after the stop plays normally.
  backend_->play_for = 0ms;
  t.play("VE-0000000F02", clip_url("VE-0000000F02"));
  EXPECT_EQ(t.window().tts(3).back()["status"], "played");
}

TEST_F(Playback, DeviceChoiceAndFallBack) {
  const std::string alpha = output_device_id("Alpha");
  const std::string missing = "00000000000000000000";
  struct Case {
    std::string name;
    std::optional<std::string> saved;
    std::function<void(ScriptedBackend&)> script;
    // When true, the audio settings store is made unusable before the play.
    bool break_settings;
    std::string status, detail, device;
    std::vector<std::string> log;  // regular expressions, each must match a line
    // Texts that must appear in no log line.
    std::vector<std::string> absent;
  };
  // The fallback line that every fallback case expects, naming the default Zeta.
  const std::string fb = R"(\[INFO\] Native TTS: uruchomiono fallback na domyślne urządzenie 'Zeta' \(otwarcie=\d+ ms\))";
  const Case cases[] = {
      {"saved device opens", alpha, {}, false, "played", "", "Alpha",
       {R"(\[INFO\] Native TTS: otwarto urządzenie 'Alpha' id=)" + alpha + R"( \(enumeracja=\d+ ms, otwarcie=\d+ ms\))"},
       {"fallback"}},
      {"saved device will not open", alpha, [](ScriptedBackend& b) { b.open_errors["Alpha"] = "device busy"; }, false,
       "played", "", "Zeta",
       {R"(\[WARN\] Native TTS: urządzenie 'Alpha' id=)" + alpha +
            R"( jest widoczne, ale nie można go otworzyć: device busy \(enumeracja=\d+ ms, otwarcie=\d+ ms\) — fallback domyślny)",
        fb},
       {}},
      {"saved device gone", missing, {}, false, "played", "", "Zeta",
       {R"(\[WARN\] Native TTS: zapisane urządzenie id=)" + missing +
            R"( nie istnieje w aktualnej enumeracji \(\d+ ms\) — fallback domyślny)",
        fb},
       {}},
      {"device list fails", alpha, [](ScriptedBackend& b) { b.list_error = "server went away"; }, false, "played", "",
       "Zeta",
       {R"(\[WARN\] Native TTS: nie udało się pobrać listy urządzeń audio: server went away — fallback domyślny)", fb},
       {}},
      {"empty saved id", std::string(), {}, false, "played", "", "Zeta", {}, {"fallback", "[WARN]"}},
      {"settings lock unusable", alpha, {}, true, "played", "", "Zeta", {}, {"fallback", "[WARN]"}},
      {"no default device", std::nullopt, [](ScriptedBackend& b) { b.default_device.reset(); }, false,
       "audio_device_unavailable", "Brak domyślnego urządzenia wyjściowego Windows.", "",
       {R"(\[ERROR\] Native TTS: audio_device_unavailable VE-00000000C0: Brak domyślnego urządzenia wyjściowego Windows\.)"},
       {}},
      {"default without a name will not open", std::nullopt,
       [](ScriptedBackend& b) {
         b.default_device = audio::DefaultOutput{};
         b.open_errors["<default>"] = "refused";
       },
       false, "audio_device_unavailable", "Nie można otworzyć domyślnego urządzenia 'Domyślne urządzenie systemowe': refused",
       "", {}, {}},
      {"no sink", std::nullopt, [](ScriptedBackend& b) { b.sink_error = "no mixer"; }, false,
       "audio_device_unavailable", "no mixer", "Zeta", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh back end for each case, so scripted errors and counters do not carry over between
    // cases.
    backend_ = std::make_shared<ScriptedBackend>();
    backend_->names = {std::string("beta"), std::string("Alpha"), std::string("Zeta")};
    if (c.script) c.script(*backend_);
    // Created per case, so it sees only that case's log lines.
    LogReader log;
    TtsApp t(backend_, true, 15s, c.saved ? saved(*c.saved) : std::function<void(const std::filesystem::path&)>());
    if (c.break_settings) {
      try {
        // A write that throws leaves the settings store unusable; the play must then go to the
        // default without enumerating.
        t.controller().audio_settings->write([](auto&) { throw std::runtime_error("x"); });
      } catch (const std::runtime_error&) {
      }
    }
    serve_clip("VE-00000000C0");
    t.play("VE-00000000C0", clip_url("VE-00000000C0"));
    auto r = t.window().tts(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["status"], c.status);
    EXPECT_EQ(r[0]["detail"], c.detail);
    EXPECT_EQ(r[0]["deviceName"], c.device);
    // Played cases always pass this check; any other status must report playbackMs 0.
    EXPECT_EQ(r[0]["playbackMs"].get<std::uint64_t>() > 0 || c.status == "played", c.status == "played");
    for (const auto& line : c.log) EXPECT_TRUE(log.matches(line)) << line;
    for (const auto& text : c.absent) EXPECT_FALSE(log.has_containing(text)) << text;
    // With no saved id, an empty one, or unreadable settings, no device list may be fetched.
    if (!c.saved || c.saved->empty() || c.break_settings) {
      EXPECT_EQ(backend_->enumerations, 0);
    }
  }
}

TEST(PlaybackSlot, AnOlderThreadNeverReplacesANewerEntry) {
  auto app = platform::App::headless(std::string(kIdentifier));
  CurrentPlaybackSlot slot;
  auto rec_old = std::make_shared<SinkRecord>(), rec_new = std::make_shared<SinkRecord>();
  auto older = std::make_shared<ScriptedSink>(rec_old, 0ms), newer = std::make_shared<ScriptedSink>(rec_new, 0ms);
  // Entries carry a sequence number, and a store with a lower number than the one held is ignored.
  store_current_playback(slot, 5, newer);
  store_current_playback(slot, 4, older);  // finished downloading late
  std::uint64_t held = 0;
  slot.read([&](const auto& e) { held = e ? e->first : 0; });
  EXPECT_EQ(held, 5u);
  // A clear takes effect only when its number matches the entry held.
  clear_current_playback(slot, 4);  // a thread only clears its own entry
  slot.read([&](const auto& e) { held = e ? e->first : 0; });
  EXPECT_EQ(held, 5u);
  // The stop stops the held sink and empties the slot, leaving the older sink alone.
  stop_current_playback(slot, app);
  EXPECT_TRUE(rec_new->stopped);
  EXPECT_FALSE(rec_old->stopped);
  slot.read([&](const auto& e) { held = e ? e->first : 0; });
  EXPECT_EQ(held, 0u);
  // An unusable slot: nothing is stored, stopped or cleared.
  store_current_playback(slot, 6, older);
  try {
    // The throwing write makes the slot unusable for every later call.
    slot.write([](auto&) { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  stop_current_playback(slot, app);
  clear_current_playback(slot, 6);
  // The sink stored as 6 was never stopped, because the unusable slot ignores the stop.
  EXPECT_FALSE(rec_old->stopped);
}

// A stop on the event-loop thread can hold the last reference to the sink (its playback thread
// has already let go); dropping it closes the device, so that happens on a worker instead.
TEST(PlaybackSlot, AStopNeverReleasesTheDeviceOnTheCallingThread) {
  auto app = platform::App::headless(std::string(kIdentifier));
  CurrentPlaybackSlot slot;
  auto rec = std::make_shared<SinkRecord>();
  // The slot holds the only reference to this sink.
  store_current_playback(slot, 1, std::make_shared<ScriptedSink>(rec, 0ms));
  stop_current_playback(slot, app);
  EXPECT_TRUE(rec->stopped);
  std::unique_lock lock(rec->m);
  // Waits for the destructor to record its thread, which must happen off this thread.
  ASSERT_TRUE(rec->cv.wait_for(lock, 10s, [&] { return rec->released_on.has_value(); }));
  EXPECT_NE(*rec->released_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace vexo::native_tts::testing
