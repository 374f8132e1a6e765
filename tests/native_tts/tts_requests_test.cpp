// tts-play validation, the volume rules and the rejection answers (no download involved).
#include <cmath>

#include "tts_fixture.hpp"

namespace vexo::native_tts::testing {
namespace {

const std::string kId = "VE-0123456789";
const std::string kClip = "https://panel.vexo.test/media/tts/VE-ABCDEF0123.mp3";

Url bridge(const std::vector<std::pair<std::string, std::string>>& q) {
  return *Url::parse("https://desktop-bridge.vexo.invalid/tts-play?" + form_encode_pairs(q));
}

TEST(TtsItemId, Form) {
  EXPECT_TRUE(is_valid_tts_item_id("VE-0123456789"));
  EXPECT_TRUE(is_valid_tts_item_id("VE-ABCDEF0000"));
  for (const char* bad : {"VE-abcdef0000", "VE-012345678", "VE-01234567890", "ve-0123456789", "VE_0123456789",
                          "VE-012345678G", "", "VE-0123456789\n"})
    EXPECT_FALSE(is_valid_tts_item_id(bad)) << bad;
}

TEST(TtsValidation, ReasonsInOrder) {
  struct Case {
    std::optional<std::string> item_id, audio_url;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {std::nullopt, kClip, "Brak item_id"},
      {"ve-0123456789", kClip, "Nieprawidłowy identyfikator TTS"},
      {"", kClip, "Nieprawidłowy identyfikator TTS"},
      {kId, std::nullopt, "Brak audio_url"},
      {kId, "", "Nieprawidłowy audio_url"},
      {kId, "media/tts/VE-0123456789.mp3", "Nieprawidłowy audio_url"},
      {kId, "http://panel.vexo.test/media/tts/VE-0123456789.mp3", "Audio musi używać HTTPS"},
      {kId, "wss://panel.vexo.test/media/tts/VE-0123456789.mp3", "Audio musi używać HTTPS"},
      {kId, "HTTPS://PANEL.VEXO.TEST/media/tts/VE-0123456789.mp3", ""},
      {kId, "https://panel.vexo.test./media/tts/VE-0123456789.mp3", ""},
      {kId, "https://panel.vexo.test../media/tts/VE-0123456789.mp3", ""},
      {kId, "https://cdn.panel.vexo.test/media/tts/VE-0123456789.mp3", "Niedozwolona domena audio"},
      {kId, "https://vexo.test/media/tts/VE-0123456789.mp3", "Niedozwolona domena audio"},
      {kId, "https://127.0.0.1/media/tts/VE-0123456789.mp3", "Niedozwolona domena audio"},
      {kId, "https://panel.vexo.test.evil.example/media/tts/VE-0123456789.mp3", "Niedozwolona domena audio"},
      {kId, "https://panel.vexo.test:443/media/tts/VE-0123456789.mp3", ""},
      {kId, "https://user:secret@panel.vexo.test/media/tts/VE-0123456789.mp3", ""},
      {kId, "https://panel.vexo.test:8443/media/tts/VE-0123456789.mp3", "Niedozwolony port audio"},
      {kId, "https://panel.vexo.test/media/tts/VE-0123456789.mp3?", "Audio URL nie może zawierać parametrów"},
      {kId, "https://panel.vexo.test/media/tts/VE-0123456789.mp3#", "Audio URL nie może zawierać parametrów"},
      {kId, "https://panel.vexo.test/media/tts/VE-0123456789.mp3?v=2", "Audio URL nie może zawierać parametrów"},
      {kId, "https://panel.vexo.test/media/tts/VE-0123456789", ""},
      {kId, "https://panel.vexo.test/media/tts/VE-FFFFFFFFFF.mp3", ""},  // need not match item_id
      {kId, "https://panel.vexo.test/media/tts/VE-0123456789.MP3", "Nieprawidłowa ścieżka audio"},
      {kId, "https://panel.vexo.test/media/tts/VE-0123456789.mp3.mp3", "Nieprawidłowa ścieżka audio"},
      {kId, "https://panel.vexo.test/media/tts/ve-0123456789.mp3", "Nieprawidłowa ścieżka audio"},
      {kId, "https://panel.vexo.test/media/tts/", "Nieprawidłowa ścieżka audio"},
      {kId, "https://panel.vexo.test/media/tts/.mp3", "Nieprawidłowa ścieżka audio"},
      {kId, "https://panel.vexo.test/media/tts/x/VE-0123456789.mp3", "Nieprawidłowa ścieżka audio"},
      {kId, "https://panel.vexo.test/media/tts", "Niedozwolona ścieżka audio"},
      {kId, "https://panel.vexo.test/media/TTS/VE-0123456789.mp3", "Niedozwolona ścieżka audio"},
      {kId, "https://panel.vexo.test/", "Niedozwolona ścieżka audio"},
      {kId, "https://panel.vexo.test", "Niedozwolona ścieżka audio"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> q;
    if (c.item_id) q.emplace_back("item_id", *c.item_id);
    if (c.audio_url) q.emplace_back("audio_url", *c.audio_url);
    auto r = validate_tts_request(bridge(q));
    SCOPED_TRACE(c.audio_url.value_or("<none>"));
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->item_id, kId);
      // Fetched from the panel's own address for the clip, whatever the spelling of the host.
      const std::string path = c.audio_url->substr(c.audio_url->find("/media/"));
      EXPECT_EQ(r->audio_url.str(), "https://panel.vexo.test" + path);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.reason);
    }
  }
}

TEST(TtsValidation, FirstParameterOfANameCounts) {
  auto url = *Url::parse("https://desktop-bridge.vexo.invalid/tts-play?item_id=VE-0123456789&item_id=x&audio_url=" +
                         form_encode(kClip) + "&audio_url=http://x");
  auto r = validate_tts_request(url);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(query_param(url, "item_id"), "VE-0123456789");
  EXPECT_EQ(query_param(url, "missing"), std::nullopt);
  // Form decoding: "+" is a blank, escapes decoded, broken UTF-8 replaced.
  auto form = *Url::parse("https://desktop-bridge.vexo.invalid/x?a=b+c%2Bd&e=%C5%81%FF");
  EXPECT_EQ(query_param(form, "a"), "b c+d");
  EXPECT_EQ(query_param(form, "e"), "Ł\xEF\xBF\xBD");
}

TEST(TtsVolume, Texts) {
  const std::pair<std::optional<std::string>, float> cases[] = {
      {"0.5", 0.5f},  {"2", 1.0f},    {"-1", 0.0f},     {"1e-1", 0.1f},  {"", 1.0f},      {"loud", 1.0f},
      {"NaN", 1.0f},  {"nan", 1.0f},  {std::nullopt, 1.0f}, {"inf", 1.0f}, {"-inf", 0.0f}, {"infinity", 1.0f},
      {"+0.25", 0.25f}, {".5", 0.5f}, {"5e-1", 0.5f},   {"1e400", 1.0f}, {"-1e400", 0.0f}, {"1e-400", 0.0f},
      {" 0.5", 1.0f}, {"0.5 ", 1.0f}, {"0,5", 1.0f},    {"0x1", 1.0f},   {"--1", 1.0f},   {"0", 0.0f},
      // Too large or too small for a float, told apart by magnitude, not by the leading digit.
      {"0000000001" + std::string(50, '0'), 1.0f}, {"0." + std::string(60, '0') + "1", 0.0f},
      {"0." + std::string(50, '0') + "1e100", 1.0f}, {"10e-400", 0.0f}, {"1e+99999999999999999999", 1.0f},
  };
  for (const auto& [text, want] : cases) EXPECT_FLOAT_EQ(parse_tts_volume(text), want) << text.value_or("<none>");
}

TEST(TtsRejection, AnswersAtOnceAndLeavesTheGenerationAlone) {
  LogReader log;
  TtsApp t(std::make_shared<ScriptedBackend>());
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::string item_id, reason;
  };
  const Case cases[] = {
      {{{"audio_url", kClip}}, "unknown", "Brak item_id"},
      {{{"item_id", "ve-abcdef0123"}, {"audio_url", kClip}}, "ve-abcdef0123", "Nieprawidłowy identyfikator TTS"},
      {{{"item_id", "VE-0123456789"}, {"audio_url", "http://panel.vexo.test/media/tts/VE-0123456789"}},
       "VE-0123456789", "Audio musi używać HTTPS"},
  };
  for (const auto& c : cases)
    handle_tts_play(t.app(), bridge(c.query));
  auto results = t.window().tts(std::size(cases), 0ms);
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i], json::parse(R"({"itemId":")" + cases[i].item_id +
                                      R"(","ok":false,"status":"rejected","detail":")" + cases[i].reason +
                                      R"(","downloadMs":0,"deviceOpenMs":0,"playbackMs":0,"startTotalMs":0,"deviceName":""})"));
    EXPECT_TRUE(log.has("[WARN] Native TTS: odrzucono żądanie: " + cases[i].reason));
  }
  // The page gets compact JSON with the members in this order.
  EXPECT_EQ(t.window().scripts()[0],
            kTtsPrefix +
                R"({"itemId":"unknown","ok":false,"status":"rejected","detail":"Brak item_id","downloadMs":0,)"
                R"("deviceOpenMs":0,"playbackMs":0,"startTotalMs":0,"deviceName":""});)");
  EXPECT_EQ(t.controller().playback_generation->load(), 0u);
  EXPECT_FALSE(log.has_containing("odebrano"));
}

TEST(TtsRejection, WithoutMainWindowNothingReachesThePageOrTheLog) {
  LogReader log;
  TtsApp t(std::make_shared<ScriptedBackend>(), /*with_window=*/false);
  handle_tts_play(t.app(), bridge({{"audio_url", kClip}}));
  EXPECT_TRUE(log.has("[WARN] Native TTS: odrzucono żądanie: Brak item_id"));
  EXPECT_FALSE(log.has_containing("nie przekazano"));
}

TEST(TtsRejection, FailedEvaluationIsLogged) {
  LogReader log;
  TtsApp t(std::make_shared<ScriptedBackend>());
  t.window().fail_with = "web view is gone";
  handle_tts_play(t.app(), bridge({{"audio_url", kClip}}));
  EXPECT_EQ(t.window().scripts().size(), 1u);
  EXPECT_TRUE(log.has("[WARN] Native TTS: nie przekazano wyniku do panelu: web view is gone"));
}

TEST(TtsStop, WithNothingPlayingAdvancesTheGeneration) {
  LogReader log;
  TtsApp t(std::make_shared<ScriptedBackend>());
  t.stop();
  t.stop();
  EXPECT_EQ(t.controller().playback_generation->load(), 2u);
  EXPECT_TRUE(log.has("[INFO] Native TTS: zatrzymano bieżące audio"));
  EXPECT_TRUE(t.window().scripts().empty());  // a stop has no answer of its own
}

TEST(TtsResultJson, InvalidTextIsDroppedNotSent) {
  TtsResult r;
  r.itemId = "VE-0123456789";
  r.deviceName = "bad \xFF name";
  EXPECT_FALSE(tts_result_json(r));
  TtsApp t(std::make_shared<ScriptedBackend>());
  report_tts_result(t.app(), r);
  EXPECT_TRUE(t.window().scripts().empty());
}

}  // namespace
}  // namespace vexo::native_tts::testing
