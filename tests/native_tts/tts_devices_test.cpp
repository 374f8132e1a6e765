// Device ids, the device list, native-audio.json, and the three device actions.
#include "tts_fixture.hpp"

namespace vexo::native_tts::testing {
namespace {

// A nullopt entry in names stands for a device whose name cannot be read. Passing nullopt as
// default_name leaves the backend with no default device; otherwise the default is the device
// called "Zeta".
std::shared_ptr<ScriptedBackend> devices(std::vector<std::optional<std::string>> names,
                                         std::optional<std::string> default_name = std::string("Zeta")) {
  auto b = std::make_shared<ScriptedBackend>();
  b->names = std::move(names);
  if (default_name)
    b->default_device = audio::DefaultOutput{*default_name};
  else
    b->default_device.reset();
  return b;
}

std::vector<std::string> labels(const std::vector<AudioDeviceEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

// Opened in binary mode so the comparisons see the exact bytes, line endings included.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parent folders are created first, so a fixture can seed a file in a settings folder that does
// not exist yet.
void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Makes a lock's contents unusable the way a failure while holding it would.
template <class Lock>
void break_lock(Lock& lock) {
  // The exception is caught here, so the test continues and only the lock's state is affected.
  try {
    lock.write([](auto&) { throw std::runtime_error("failed while holding the lock"); });
  } catch (const std::runtime_error&) {
  }
}

// Leading and trailing blanks are trimmed, including no-break, ideographic and tab characters,
// before the label is lower-cased and hashed. Inner blanks are kept, so "a bc" gets a different
// id.
TEST(DeviceId, TrimmedLowerCasedHash) {
  EXPECT_EQ(output_device_id("abc"), "d6c873c53373d809e4d8");
  EXPECT_EQ(output_device_id(" ABC "), "d6c873c53373d809e4d8");
  EXPECT_EQ(output_device_id("\u00A0AbC\u3000\t"), "d6c873c53373d809e4d8");
  EXPECT_NE(output_device_id("a bc"), "d6c873c53373d809e4d8");
  // Full Unicode lower-casing: final sigma, and İ to i + combining dot.
  EXPECT_EQ(output_device_id("ΓΛΩΣΣΑ"), output_device_id("γλωσσα"));
  // Full lower-casing turns a word-final capital sigma into the final form ς. That makes "ΟΔΟΣ"
  // equal "οδος" but not "οδοσ".
  EXPECT_EQ(output_device_id("ΟΔΟΣ"), output_device_id("οδος"));
  EXPECT_NE(output_device_id("ΟΔΟΣ"), output_device_id("οδοσ"));
  EXPECT_EQ(output_device_id("İ"), output_device_id("i\u0307"));
  EXPECT_EQ(output_device_id("GŁOŚNIKI USB"), output_device_id("głośniki usb"));
  const std::string id = output_device_id("Głośniki USB");
  // An id is always 20 lower-case hex characters.
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The default device goes first whatever its name, and the rest follow in lower-cased label order.
// Here "Zeta" leads, then "Alpha", then "beta".
TEST(DeviceList, DefaultFirstThenByLowerCasedLabel) {
  auto b = devices({std::string("beta"), std::string("Alpha"), std::string("Zeta")});
  auto list = list_output_devices(*b, std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ(labels(*list), (std::vector<std::string>{"Zeta", "Alpha", "beta"}));
  EXPECT_TRUE((*list)[0].isDefault);
  EXPECT_FALSE((*list)[1].isDefault);
  EXPECT_EQ((*list)[1].id, output_device_id("Alpha"));
  // With no saved selection, no entry is marked selected.
  for (const auto& e : *list) EXPECT_FALSE(e.isSelected);
}

// The unreadable second name is listed under a generated label, "Urządzenie audio 2", and its id
// is the hash of that label.
TEST(DeviceList, UnreadableNamesDuplicatesAndPrefixes) {
  auto b = devices({std::string("Mic"), std::nullopt, std::string(" MIC "), std::string("Alpha"),
                    std::string("Alp"), std::string("Zeta"), std::string("Zeta")});
  // The selection is the id of "mic". Because ids are trimmed and lower-cased, it matches both "
  // MIC " and "Mic", which are different entries in the list.
  auto list = list_output_devices(*b, output_device_id("mic"));
  ASSERT_TRUE(list);
  // Both "Zeta" carry the default's name; a prefix sorts first; equal keys keep their order.
  EXPECT_EQ(labels(*list), (std::vector<std::string>{"Zeta", "Zeta", " MIC ", "Alp", "Alpha", "Mic",
                                                     "Urządzenie audio 2"}));
  EXPECT_TRUE((*list)[0].isDefault && (*list)[1].isDefault);
  // " MIC " is compared with its blanks (first), but has the same id as "Mic".
  EXPECT_EQ((*list)[2].id, (*list)[5].id);
  EXPECT_TRUE((*list)[2].isSelected && (*list)[5].isSelected);
  EXPECT_FALSE((*list)[3].isSelected);
  EXPECT_EQ((*list)[6].id, output_device_id("Urządzenie audio 2"));
}

// No default device, or a default whose name cannot be read, leaves every entry with isDefault
// false. A backend list error is passed through as the error text.
TEST(DeviceList, NoDefaultAndListFailure) {
  auto b = devices({std::string("A")}, std::nullopt);
  auto list = list_output_devices(*b, std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_FALSE((*list)[0].isDefault);
  b->default_device = audio::DefaultOutput{};  // a default whose name cannot be read
  EXPECT_FALSE((*list_output_devices(*b, std::nullopt))[0].isDefault);
  b->list_error = "audio system gone";
  EXPECT_EQ(list_output_devices(*b, std::nullopt).error(), "audio system gone");
}

// In each case an empty outer optional means the parse must fail, and an empty inner optional
// means the id is null. Accepted inputs are an object with a string or null outputDeviceId (a
// missing key counts as null), or a one-element array. Surrounding JSON whitespace is allowed, and
// a nested outputDeviceId is ignored. Rejected inputs include a BOM, trailing or second documents,
// duplicate keys, wrong types, invalid UTF-8, "\v", and any embedded NUL.
TEST(SettingsFile, ReadForms) {
  const std::pair<std::string, std::optional<std::optional<std::string>>> cases[] = {
      {R"({"outputDeviceId":"abc"})", std::optional<std::string>("abc")},
      {"{\n  \"outputDeviceId\": null\n}", std::optional<std::string>()},
      {R"({"outputDeviceId":null,"volume":1})", std::optional<std::string>()},
      {R"({"other":{"outputDeviceId":1,"x":[1]},"outputDeviceId":"z"})", std::optional<std::string>("z")},
      {R"({})", std::optional<std::string>()},
      {R"(["abc"])", std::optional<std::string>("abc")},
      {R"([null])", std::optional<std::string>()},
      {" \t\r\n{\"outputDeviceId\":\"a\"}\r\n\t ", std::optional<std::string>("a")},
      {R"({"outputDeviceId":"ł"})", std::optional<std::string>("ł")},
      // errors
      {"\xEF\xBB\xBF{\"outputDeviceId\":\"a\"}", std::nullopt},
      {R"({"outputDeviceId":"a"} x)", std::nullopt},
      {R"({"outputDeviceId":"a"}{})", std::nullopt},
      {R"({"outputDeviceId":"a","outputDeviceId":"b"})", std::nullopt},
      {R"({"outputDeviceId":1})", std::nullopt},
      {R"({"outputDeviceId":["a"]})", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([1])", std::nullopt},
      {R"("abc")", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{\"outputDeviceId\":\"\xFF\"}", std::nullopt},
      {"\v{}", std::nullopt},
      {std::string("{\"outputDeviceId\":\"a\"}\0trailing", 31), std::nullopt},
      {std::string("{}\0", 3), std::nullopt},
  };
  // Each case prints its input on failure, and for an expected success also the parse error.
  for (const auto& [text, want] : cases) {
    auto got = parse_native_audio_settings(text);
    if (want) {
      ASSERT_TRUE(got) << text << ": " << got.error();
      EXPECT_EQ(got->outputDeviceId, *want) << text;
    } else {
      EXPECT_FALSE(got) << text;
    }
  }
}

// The written form uses a two-space indent with no trailing newline, and an absent id is written
// as null.
TEST(SettingsFile, WrittenForm) {
  EXPECT_EQ(*serialize_native_audio_settings({std::string("d6c873c53373d809e4d8")}),
            "{\n  \"outputDeviceId\": \"d6c873c53373d809e4d8\"\n}");
  EXPECT_EQ(*serialize_native_audio_settings({}), "{\n  \"outputDeviceId\": null\n}");
}

// TtsApp builds the controller. In this first block the settings file is missing: the folder is
// created but the file is not, and the playback generation starts at 0.
TEST(Controller, ReadsTheSavedChoiceOnceAndLeavesABrokenFileAlone) {
  // Missing: the folder is made, the file is not.
  {
    TtsApp t(devices({std::string("Zeta")}));
    EXPECT_TRUE(std::filesystem::is_directory(t.settings_file().parent_path()));
    EXPECT_FALSE(std::filesystem::exists(t.settings_file()));
    EXPECT_EQ(t.controller().settings_path, t.settings_file());
    EXPECT_EQ(t.controller().playback_generation->load(), 0u);
  }
  const std::pair<std::string, std::optional<std::string>> files[] = {
      {"{\n  \"outputDeviceId\": \"0011223344556677aabb\"\n}", "0011223344556677aabb"},
      {R"({"outputDeviceId":"0011223344556677aabb"} trailing)", std::nullopt},
      {"\xFF\xFE{}", std::nullopt},
  };
  for (const auto& [text, want] : files) {
    // The callback seeds the settings folder before the controller reads it. A file with trailing
    // text or invalid bytes yields no saved id, and it is still kept byte for byte.
    TtsApp t(devices({std::string("Zeta")}), true, 15s,
             [&](const std::filesystem::path& dir) { write_text(dir / kNativeAudioFileName, text); });
    std::optional<std::string> saved;
    t.controller().audio_settings->read([&](const NativeAudioSettings& s) { saved = read_saved_device_id(s); });
    EXPECT_EQ(saved, want) << text;
    EXPECT_EQ(read_text(t.settings_file()), text);  // never rewritten at start
  }
}

TEST(Controller, FailsWhenTheSettingsFolderCannotBeMade) {
  TempDir dir;
  write_text(dir.path() / "file", "x");
  // Pointing XDG_CONFIG_HOME at a regular file makes creating the settings folder fail with
  // ENOTDIR. The controller then returns that error's message instead of a controller.
  setenv("XDG_CONFIG_HOME", (dir.path() / "file").c_str(), 1);
  auto app = platform::App::headless(kIdentifier);
  auto c = native_tts_controller_new(app);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), std::error_code(ENOTDIR, std::generic_category()).message());
}

// ---- device actions ---------------------------------------------------------------------------

TEST(DeviceActions, RequestIdRules) {
  TtsApp t(devices({std::string("Zeta")}));
  // A valid request_id has 1 to 96 characters, each an ASCII letter, a digit, '.', '_', ':' or
  // '-'. A missing or empty id, 97 characters, a space, a slash or a non-ASCII letter is rejected.
  const std::string ok96(96, 'a');
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {ok96, true},
      {"Az09._:-", true},
      {ok96 + "a", false},
      {"", false},
      {std::nullopt, false},
      {"a b", false},
      {"a/b", false},
      {"ą", false},
  };
  for (const auto& [id, valid] : cases) {
    std::vector<std::pair<std::string, std::string>> q;
    if (id) q.emplace_back("request_id", *id);
    json a = t.device_action("audio-devices", q);
    // The answer echoes the given id, or "" when request_id is absent.
    EXPECT_EQ(a["requestId"], id.value_or("")) << id.value_or("<none>");
    EXPECT_EQ(a["ok"], valid) << id.value_or("<none>");
    if (!valid) {
      // A rejected id gives a fixed answer. It echoes the full route name as the action and
      // carries empty devices and an empty selection.
      EXPECT_EQ(a, json::parse(R"({"requestId":)" + json(id.value_or("")).dump() +
                               R"(,"action":"audio-devices","ok":false,"detail":"Nieprawidłowy request_id",)"
                               R"("devices":[],"selectedDeviceId":"","selectedDeviceName":""})"));
    }
  }
  // Checked before the action: an unknown action with a bad id still gets the id's answer.
  EXPECT_EQ(t.device_action("audio-volume", {})["detail"], "Nieprawidłowy request_id");
  // With a valid id, an unknown action echoes its route name and gets its own detail.
  json unknown = t.device_action("audio-volume", {{"request_id", "r1"}});
  EXPECT_EQ(unknown["action"], "audio-volume");
  EXPECT_EQ(unknown["detail"], "Nieznana akcja urządzenia audio");
}

// A successful answer names the action without the "audio-" prefix. It is delivered to the window
// as a script: kAudioPrefix, then the JSON with members in a fixed order, then ");".
TEST(DeviceActions, StatusAndDevicesAnswerFromTheList) {
  LogReader log;
  TtsApp t(devices({std::string("beta"), std::string("Alpha"), std::string("Zeta")}));
  json status = t.device_action("audio-status", {{"request_id", "s-1"}});
  const std::string zeta = output_device_id("Zeta"), alpha = output_device_id("Alpha"), beta = output_device_id("beta");
  // Exact text, member order included.
  EXPECT_EQ(t.window().scripts().back(),
            kAudioPrefix + R"({"requestId":"s-1","action":"status","ok":true,"detail":"","devices":[)" +
                R"({"id":")" + zeta + R"(","name":"Zeta","isDefault":true,"isSelected":false},)" +
                R"({"id":")" + alpha + R"(","name":"Alpha","isDefault":false,"isSelected":false},)" +
                R"({"id":")" + beta + R"(","name":"beta","isDefault":false,"isSelected":false}],)" +
                R"("selectedDeviceId":"","selectedDeviceName":""});)");
  EXPECT_EQ(t.device_action("audio-devices", {{"request_id", "d-1"}})["action"], "devices");
  // A LogReader sees only lines logged after it was made.
  EXPECT_TRUE(log.lines().empty());  // reading logs nothing
}

// When listing fails, the backend's text becomes the detail and the action keeps its full route
// name. A set-device request fails the same way before any playback is stopped, so the generation
// stays at 0.
TEST(DeviceActions, ListFailureGivesAFailureAnswer) {
  auto b = devices({std::string("Zeta")});
  b->list_error = "Audio subsystem is not initialized";
  TtsApp t(b);
  json a = t.device_action("audio-devices", {{"request_id", "r"}});
  EXPECT_EQ(a, json::parse(R"({"requestId":"r","action":"audio-devices","ok":false,)"
                           R"("detail":"Audio subsystem is not initialized","devices":[],"selectedDeviceId":"",)"
                           R"("selectedDeviceName":""})"));
  json set = t.device_action("audio-set-device", {{"request_id", "r"}, {"device_id", output_device_id("Zeta")}});
  EXPECT_EQ(set["action"], "audio-set-device");
  EXPECT_EQ(set["detail"], "Audio subsystem is not initialized");
  EXPECT_EQ(t.controller().playback_generation->load(), 0u);
}

// The submitted id is trimmed, including the trailing no-break space. devices[1] is "Alpha"
// because the default "Zeta" is listed first. Choosing a device bumps the playback generation from
// 0 to 1, writes the file and logs two lines.
TEST(DeviceActions, ChoosingADevice) {
  LogReader log;
  auto b = devices({std::string("beta"), std::string("Alpha"), std::string("Zeta")});
  TtsApp t(b);
  const std::string alpha = output_device_id("Alpha");

  json a = t.device_action("audio-set-device", {{"request_id", "c1"}, {"device_id", " " + alpha + "\u00A0"}});
  EXPECT_EQ(a["action"], "set-device");
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["selectedDeviceId"], alpha);
  EXPECT_EQ(a["selectedDeviceName"], "Alpha");
  EXPECT_EQ(a["devices"][1]["isSelected"], true);
  EXPECT_EQ(read_text(t.settings_file()), "{\n  \"outputDeviceId\": \"" + alpha + "\"\n}");
  EXPECT_EQ(t.controller().playback_generation->load(), 1u);
  EXPECT_TRUE(log.has("[INFO] Native TTS: zatrzymano bieżące audio"));
  EXPECT_TRUE(log.has("[INFO] Native TTS: zmieniono urządzenie audio id=" + alpha));

  // The same choice again still ends the clip and rewrites the file.
  std::filesystem::remove(t.settings_file());
  // The settings file was removed, so its return shows that a repeated choice writes it again.
  t.device_action("audio-set-device", {{"request_id", "c2"}, {"device_id", alpha}});
  EXPECT_EQ(t.controller().playback_generation->load(), 2u);
  EXPECT_TRUE(std::filesystem::exists(t.settings_file()));

  // A device that is not listed: nothing stopped, saved or logged.
  LogReader later;
  // An id that matches no listed device leaves the selection at "Alpha" and the generation at 2,
  // and logs nothing.
  json gone = t.device_action("audio-set-device", {{"request_id", "c3"}, {"device_id", "00000000000000000000"}});
  EXPECT_EQ(gone["action"], "set-device");
  EXPECT_EQ(gone["ok"], false);
  EXPECT_EQ(gone["detail"], "Wybrane urządzenie nie jest już dostępne.");
  EXPECT_EQ(gone["selectedDeviceId"], alpha);
  EXPECT_EQ(gone["devices"].size(), 3u);
  EXPECT_EQ(t.controller().playback_generation->load(), 2u);
  EXPECT_TRUE(later.lines().empty());

  // Blanks only: the default device, saved as null.
  json def = t.device_action("audio-set-device", {{"request_id", "c4"}, {"device_id", "  "}});
  EXPECT_EQ(def["ok"], true);
  EXPECT_EQ(def["selectedDeviceId"], "");
  EXPECT_EQ(def["selectedDeviceName"], "");
  EXPECT_EQ(read_text(t.settings_file()), "{\n  \"outputDeviceId\": null\n}");
  EXPECT_TRUE(later.has("[INFO] Native TTS: ustawiono domyślne urządzenie audio"));
  EXPECT_EQ(t.controller().playback_generation->load(), 3u);
}

// A saved id with no matching device is still reported as selected, but with an empty name and no
// entry marked selected.
TEST(DeviceActions, SavedDeviceThatIsNotConnected) {
  TtsApp t(devices({std::string("Zeta")}), true, 15s, [](const std::filesystem::path& dir) {
    write_text(dir / kNativeAudioFileName, R"({"outputDeviceId":"0011223344556677aabb"})");
  });
  json a = t.device_action("audio-status", {{"request_id", "x"}});
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["selectedDeviceId"], "0011223344556677aabb");
  EXPECT_EQ(a["selectedDeviceName"], "");
  EXPECT_EQ(a["devices"][0]["isSelected"], false);
}

TEST(DeviceActions, WriteFailureKeepsTheChoiceInMemory) {
  LogReader log;
  TtsApp t(devices({std::string("Zeta"), std::string("Alpha")}));
  // A folder sits where the settings file should be, so writing fails with EISDIR.
  std::filesystem::create_directories(t.settings_file());  // the file's place is taken by a folder
  const std::string alpha = output_device_id("Alpha");
  // Playback is stopped before the write is tried. The write failure skips the "changed" log line
  // and keeps the full route name, yet the new choice stays in memory, as the later status call
  // shows.
  json a = t.device_action("audio-set-device", {{"request_id", "w"}, {"device_id", alpha}});
  EXPECT_EQ(a["action"], "audio-set-device");
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["detail"], std::error_code(EISDIR, std::generic_category()).message());
  EXPECT_TRUE(log.has("[INFO] Native TTS: zatrzymano bieżące audio"));
  EXPECT_FALSE(log.has_containing("zmieniono urządzenie"));
  EXPECT_EQ(t.device_action("audio-status", {{"request_id", "s"}})["selectedDeviceId"], alpha);
}

TEST(DeviceActions, UnusableSettingsLock) {
  LogReader log;
  TtsApp t(devices({std::string("Zeta")}));
  // With the lock unusable, status reports a read failure and set-device reports a write failure.
  // Playback is still stopped once (generation 1), and no file is written.
  break_lock(*t.controller().audio_settings);
  json status = t.device_action("audio-status", {{"request_id", "s"}});
  EXPECT_EQ(status["action"], "audio-status");
  EXPECT_EQ(status["detail"], "Nie można odczytać urządzenia audio");
  json set = t.device_action("audio-set-device", {{"request_id", "s"}, {"device_id", ""}});
  EXPECT_EQ(set["detail"], "Nie można zapisać urządzenia audio");
  EXPECT_TRUE(log.has("[INFO] Native TTS: zatrzymano bieżące audio"));
  EXPECT_EQ(t.controller().playback_generation->load(), 1u);
  EXPECT_FALSE(std::filesystem::exists(t.settings_file()));
}

TEST(DeviceActions, WithoutMainWindowOrWithFailingEvaluation) {
  LogReader log;
  // Without a main window, an action produces no answer and logs nothing.
  TtsApp hidden(devices({std::string("Zeta")}), /*with_window=*/false);
  handle_audio_action(hidden.app(), *Url::parse("https://desktop-bridge.vexo.invalid/audio-status?request_id=a"),
                      "audio-status");
  EXPECT_TRUE(log.lines().empty());
  TtsApp t(devices({std::string("Zeta")}));
  // A failing script evaluation is logged as a warning that includes the evaluation's error text.
  t.window().fail_with = "no page";
  t.device_action("audio-status", {{"request_id", "a"}});
  EXPECT_TRUE(log.has("[WARN] Native audio: nie przekazano wyniku do panelu: no page"));
}

}  // namespace
}  // namespace vexo::native_tts::testing
