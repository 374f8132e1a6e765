// The ten OBS page commands against a scripted obs-websocket peer and an in-memory password
// store: answers and their member order, what reaches OBS, the log lines, the lock, and the
// edge cases a real OBS will not produce (missing members, 100 inputs, a status that never
// answers).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "common/fill.hpp"
#include "obs/obs_commands.hpp"
#include "obs/obs_password.hpp"
#include "scripted_server.hpp"
#include "shell_bridge/log_capture.hpp"
#include "support/small_stack.hpp"
#include "test_util.hpp"

// Readable failures for answers and error texts.
namespace std {
inline void PrintTo(const expected<string, string>& r, ostream* os) {
  *os << (r ? "answer " + *r : "error " + r.error());
}
}  // namespace std

namespace vexo::obs {
namespace {

using namespace std::chrono_literals;
using platform::CredentialBackend;
using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialResult;
using platform::CredentialStoreSetup;
using test::ScriptedServer;
using test::Ws;
using Result = std::expected<std::string, std::string>;  // compact answer, or the error text

constexpr ObsLimits kFast{2000ms, 1500ms, 1500ms};

const char* flag_text(bool b) { return b ? "true" : "false"; }

// The system store's behaviour, in memory.
class MemoryBackend final : public CredentialBackend {
 public:
  CredentialResult<std::string> get_password(const std::string& s, const std::string& a) override {
    std::lock_guard lk(mutex);
    auto it = secrets.find(s + "/" + a);
    if (it == secrets.end()) {
      return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, std::string(platform::kNoEntryText)});
    }
    return it->second;
  }
  CredentialResult<void> set_password(const std::string& s, const std::string& a, std::string_view p) override {
    std::lock_guard lk(mutex);
    secrets[s + "/" + a] = std::string(p);
    return {};
  }
  CredentialResult<void> delete_credential(const std::string& s, const std::string& a) override {
    std::lock_guard lk(mutex);
    if (!secrets.erase(s + "/" + a)) {
      return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, std::string(platform::kNoEntryText)});
    }
    return {};
  }
  std::mutex mutex;
  std::map<std::string, std::string> secrets;
};

Json ok(Json data = Json::object()) { return Json{{"requestStatus", {{"result", true}, {"code", 100}}}, {"responseData", data}}; }
Json refused(int code, const std::string& comment) {
  return Json{{"requestStatus", {{"result", false}, {"code", code}, {"comment", comment}}}};
}

// What an answer function's result means to the peer: nullopt never answers; the text "quit"
// closes as OBS does when it exits, "end" ends the stream; any other value is the answer's "d".
test::Reply reply_of(std::optional<Json> d) {
  using Kind = test::Reply::Kind;
  if (!d) return {.kind = Kind::Silent};
  if (d->is_string()) return {.kind = *d == "quit" ? Kind::Quit : Kind::End};
  return {.kind = Kind::Answer, .d = std::move(*d)};
}

// A peer that greets, then serves each request in turn as the responder (or the answer function)
// says. It records every request and how the client left.
class FakeObs {
 public:
  using Answer = std::function<std::optional<Json>(const std::string& type, const Json& data)>;
  explicit FakeObs(Answer answer, int connections = 1)
      : FakeObs(test::Responder([answer = std::move(answer)](const test::Request& r) {
                  return reply_of(answer(r.type, r.data));
                }),
                connections) {}
  explicit FakeObs(test::Responder respond, int connections = 1)
      : respond_(std::move(respond)), server_([this](Ws& ws) { serve(ws); }, connections) {}

  unsigned short port() const { return server_.port(); }
  void join() { server_.join(); }
  std::vector<std::string> types() {
    std::lock_guard lk(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.first);
    return out;
  }
  std::vector<std::pair<std::string, Json>> requests() {
    std::lock_guard lk(mutex_);
    return requests_;
  }
  // "close frame" or "dropped", for the last connection.
  std::string ending() {
    std::lock_guard lk(mutex_);
    return ending_;
  }

 private:
  void serve(Ws& ws) {
    test::greet(ws);
    auto ending = test::serve_in_order(ws, respond_, [this](const test::Request& r) {
      std::lock_guard lk(mutex_);
      requests_.emplace_back(r.type, r.data);
    });
    std::lock_guard lk(mutex_);
    ending_ = std::move(ending);
  }

  test::Responder respond_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> requests_;
  std::string ending_;
  ScriptedServer server_;  // last: its thread uses the members above
};

class ObsCommands : public ::testing::Test {
 protected:
  ObsCommands() { vexo::testing::test_log_file(); }

  void point_at(unsigned short port, bool remember = false) {
    ASSERT_TRUE(write_obs_settings(state.settings_path, {"127.0.0.1", port, remember}));
  }

  // Runs one command from the page's arguments; gives up after `limit` (a command still
  // waiting then counts as "still waiting").
  Result call(const std::string& name, Json args = Json::object(), std::chrono::milliseconds limit = 10s) {
    boost::asio::io_context io;
    std::optional<CommandResult> out;
    boost::asio::co_spawn(io, run_obs_command(state, name, std::move(args), env),
                          [&](std::exception_ptr e, CommandResult r) {
                            if (e) std::rethrow_exception(e);
                            out = std::move(r);
                          });
    io.run_for(limit);
    if (!out) return std::unexpected(std::string("still waiting"));
    if (!*out) return std::unexpected(out->error());
    return out->value().dump();
  }

  std::string file() const { return test::read_file(state.settings_path); }

  boost::asio::io_context lock_io;
  test::TempDir dir;
  ObsState state{dir / "obs-settings.json", lock_io.get_executor()};
  std::shared_ptr<MemoryBackend> memory = std::make_shared<MemoryBackend>();
  CredentialStoreSetup store{[m = memory] { return CredentialResult<std::shared_ptr<CredentialBackend>>(m); }};
  ObsCommandEnv env{kFast, &store};
};

// ---- readers -------------------------------------------------------------------------------

TEST(ObsReaders, VersionInfoTakesOnlyWellTypedMembers) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", R"({"connected":true,"obsVersion":"nieznana","websocketVersion":"nieznana","rpcVersion":1})"},
      {R"(null)", R"({"connected":true,"obsVersion":"nieznana","websocketVersion":"nieznana","rpcVersion":1})"},
      {R"({"obsVersion":29,"obsWebSocketVersion":"5.1.0","rpcVersion":-1})",
       R"({"connected":true,"obsVersion":"nieznana","websocketVersion":"5.1.0","rpcVersion":1})"},
      {R"({"obsVersion":"29.0.2","obsWebSocketVersion":"5.1.0","rpcVersion":1.0})",
       R"({"connected":true,"obsVersion":"29.0.2","websocketVersion":"5.1.0","rpcVersion":1})"},
      {R"({"obsVersion":"","rpcVersion":2})",
       R"({"connected":true,"obsVersion":"","websocketVersion":"nieznana","rpcVersion":2})"},
  };
  for (const auto& [response, answer] : cases) {
    EXPECT_EQ(to_answer(parse_version_info(Json::parse(response))).dump(), answer) << response;
  }
}

TEST(ObsReaders, OutputStatusDefaults) {
  auto status = [](const char* response) {
    auto s = parse_output_status(Json::parse(response));
    return fill("{} {} {} [{}]", flag_text(s.active), flag_text(s.paused), flag_text(s.reconnecting), s.timecode);
  };
  EXPECT_EQ(status("{}"), "false false false [00:00:00]");
  EXPECT_EQ(status(R"({"outputActive":true,"outputPaused":1,"outputTimecode":5})"), "true false false [00:00:00]");
  EXPECT_EQ(status(R"({"outputActive":"true","outputReconnecting":true,"outputTimecode":""})"),
            "false false true []");
}

TEST(ObsReaders, ScenesAndItemsKeepOnlyUsableEntries) {
  auto scenes = collect_scenes(Json::parse(R"([
    {"sceneName":"B","sceneIndex":2}, {"sceneName":5,"sceneIndex":0}, {"sceneName":"","sceneIndex":-4},
    {"sceneName":"Bez indeksu"}, {"sceneName":"Ułamek","sceneIndex":1.0},
    {"sceneName":"Za duży","sceneIndex":9223372036854775808}, "tekst"])"),
                               "B");
  std::vector<std::string> seen;
  for (const auto& s : scenes) seen.push_back(fill("{}:{}:{}", s.name, s.index, flag_text(s.current)));
  EXPECT_EQ(seen, (std::vector<std::string>{"B:2:true", ":-4:false", "Bez indeksu:0:false", "Ułamek:0:false",
                                            "Za duży:0:false"}));
  EXPECT_TRUE(collect_scenes(Json::parse(R"({"sceneName":"x"})"), "").empty());

  auto items = collect_scene_items(Json::parse(R"([
    {"sceneItemId":-3,"sourceName":"Ujemny","inputKind":"image_source","sceneItemEnabled":true,"sceneItemLocked":true},
    {"sceneItemId":3.0,"sourceName":"Ułamek"}, {"sceneItemId":4}, {"sourceName":"Bez id"},
    {"sceneItemId":9223372036854775808,"sourceName":"Za duży"},
    {"sceneItemId":7,"sourceName":"Grupa","inputKind":null,"sceneItemEnabled":"tak"}])"));
  std::vector<std::string> kept;
  for (const auto& i : items)
    kept.push_back(fill("{}:{}:{}:{}:{}", i.id, i.name, i.input_kind, flag_text(i.enabled), flag_text(i.locked)));
  EXPECT_EQ(kept, (std::vector<std::string>{"-3:Ujemny:image_source:true:true", "7:Grupa:scene_or_group:false:false"}));
}

TEST(ObsReaders, LowerCaseIsFullUnicode) {
  EXPECT_EQ(unicode_lower("ŁÓDŹ Żółw ĄB İ"), "łódź żółw ąb i̇");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "\u03bf\u03b4\u03bf\u03c2") << "final sigma";
}

// ---- the snapshot --------------------------------------------------------------------------

// What a small OBS answers; `tweak` changes one response.
FakeObs::Answer collection(std::function<std::optional<Json>(const std::string&, const Json&)> tweak = nullptr) {
  return [tweak](const std::string& type, const Json& data) -> std::optional<Json> {
    if (tweak) {
      if (auto d = tweak(type, data); d) {
        if (d->is_string() && *d == "silent") return std::nullopt;
        return d;
      }
    }
    if (type == "GetVersion") {
      return ok({{"obsVersion", "29.0.2"}, {"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}});
    }
    if (type == "GetSceneList") {
      return ok(Json::parse(R"({"currentProgramSceneName":"Główna","scenes":[
        {"sceneName":"Druga","sceneIndex":2},{"sceneName":"Główna","sceneIndex":0},{"sceneName":9,"sceneIndex":1},
        {"sceneName":"Bez indeksu"},{"sceneName":"Pierwsza","sceneIndex":1}]})"));
    }
    if (type == "GetSceneItemList") {
      return ok(Json::parse(R"({"sceneItems":[
        {"sceneItemId":1,"sourceName":"beta","inputKind":"image_source","sceneItemEnabled":true,"sceneItemLocked":false},
        {"sceneItemId":2,"sourceName":"Alpha","inputKind":"color_source_v3","sceneItemEnabled":false,"sceneItemLocked":true},
        {"sceneItemId":-3,"sourceName":"alpha","sceneItemEnabled":true},
        {"sceneItemId":3.0,"sourceName":"Ułamek"},{"sceneItemId":5}]})"));
    }
    if (type == "GetInputList") {
      return ok(Json::parse(R"({"inputs":[
        {"inputName":"Ąb","inputKind":"pulse_input_capture","unversionedInputKind":"pulse_input_capture"},
        {"inputName":"ąa","inputKind":"ffmpeg_source","unversionedInputKind":null},
        {"inputName":"Kolor","inputKind":"color_source_v3","unversionedInputKind":"color_source"},
        {"inputName":"Dziwny","inputKind":"wasapi"},
        {"inputName":42,"inputKind":"x"},
        {"inputName":"Bez flagi","inputKind":"x"}]})"));
    }
    if (type == "GetInputMute") {
      const std::string name = data["inputName"];
      if (name == "Kolor") return refused(604, "The specified input does not support audio.");
      if (name == "Bez flagi") return ok({{"inputMuted", "tak"}});
      return ok({{"inputMuted", name == "ąa"}});
    }
    if (type == "GetStreamStatus") {
      return ok({{"outputActive", true}, {"outputReconnecting", true}, {"outputTimecode", "00:01:02.500"}});
    }
    if (type == "GetRecordStatus") return ok({{"outputActive", true}, {"outputPaused", true}});
    return refused(204, "Your request type is not valid.");
  };
}

TEST_F(ObsCommands, SnapshotAnswerInOrderSortedAndFiltered) {
  FakeObs obs(collection());
  point_at(obs.port());
  vexo::testing::LogMark mark;
  EXPECT_EQ(call("obs_get_snapshot", {{"password", nullptr}}),
            Result(R"({"connected":true,"obsVersion":"29.0.2","websocketVersion":"5.1.0","rpcVersion":1,)"
                   R"("currentScene":"Główna","scenes":[{"name":"Główna","index":0,"current":true},)"
                   R"({"name":"Bez indeksu","index":0,"current":false},{"name":"Pierwsza","index":1,"current":false},)"
                   R"({"name":"Druga","index":2,"current":false}],)"
                   R"("sceneItems":[{"id":2,"name":"Alpha","inputKind":"color_source_v3","enabled":false,"locked":true},)"
                   R"({"id":-3,"name":"alpha","inputKind":"scene_or_group","enabled":true,"locked":false},)"
                   R"({"id":1,"name":"beta","inputKind":"image_source","enabled":true,"locked":false}],)"
                   R"("audioInputs":[{"name":"Dziwny","kind":"wasapi","muted":false},)"
                   R"({"name":"ąa","kind":"unknown","muted":true},)"
                   R"({"name":"Ąb","kind":"pulse_input_capture","muted":false}],)"
                   R"("streaming":{"active":true,"paused":false,"reconnecting":true,"timecode":"00:01:02.500"},)"
                   R"("recording":{"active":true,"paused":true,"reconnecting":false,"timecode":"00:00:00"}})"));
  obs.join();
  // The scene items of the program scene; no mute request for an entry without a text name.
  std::vector<std::string> mutes;
  for (const auto& [type, data] : obs.requests()) {
    if (type == "GetSceneItemList") {
      EXPECT_EQ(data.dump(), R"({"sceneName":"Główna"})");
    }
    if (type == "GetInputMute") mutes.push_back(data["inputName"]);
  }
  EXPECT_EQ(mutes, (std::vector<std::string>{"Ąb", "ąa", "Kolor", "Dziwny", "Bez flagi"}));
  EXPECT_EQ(obs.ending(), "close frame");
  EXPECT_EQ(mark.since(), "") << "the snapshot logs nothing";
}

TEST_F(ObsCommands, SnapshotWalksAtMostEightyInputs) {
  FakeObs obs(collection([](const std::string& type, const Json&) -> std::optional<Json> {
    if (type != "GetInputList") return std::nullopt;
    Json inputs = Json::array();
    for (int i = 0; i < 100; ++i) {
      // The third entry has no text name: it is walked (and counts) but gets no request.
      inputs.push_back({{"inputName", i == 2 ? Json(2) : Json(fill("Wejście {}", 100 + i))}, {"inputKind", "k"}});
    }
    return ok({{"inputs", inputs}});
  }));
  point_at(obs.port());
  auto answer = call("obs_get_snapshot");
  ASSERT_TRUE(answer) << answer.error();
  obs.join();
  auto types = obs.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "GetInputMute"), 79);
  auto inputs = Json::parse(*answer)["audioInputs"];
  ASSERT_EQ(inputs.size(), 79u);
  EXPECT_EQ(inputs.back()["name"], "Wejście 179");
}

// A status that never answers and a scene list without a program scene: the snapshot still
// succeeds with defaults, and no scene-item request is sent.
TEST_F(ObsCommands, SnapshotPassesOverSilenceAndMissingMembers) {
  env.limits = {2000ms, 400ms, 400ms};
  FakeObs obs(collection([](const std::string& type, const Json&) -> std::optional<Json> {
    if (type == "GetStreamStatus") return Json("silent");
    if (type == "GetSceneList") return ok(Json::parse(R"({"currentProgramSceneName":null,"scenes":[{"sceneName":""}]})"));
    if (type == "GetInputList") return ok({{"inputs", "nie lista"}});
    if (type == "GetRecordStatus") return refused(500, "nope");
    return std::nullopt;
  }));
  point_at(obs.port());
  auto answer = call("obs_get_snapshot");
  ASSERT_TRUE(answer) << answer.error();
  obs.join();
  auto snap = nlohmann::ordered_json::parse(*answer);
  EXPECT_EQ(snap["currentScene"], "");
  EXPECT_EQ(snap["scenes"].dump(), R"([{"name":"","index":0,"current":true}])");
  EXPECT_EQ(snap["sceneItems"].dump(), "[]");
  EXPECT_EQ(snap["audioInputs"].dump(), "[]");
  const std::string idle = R"({"active":false,"paused":false,"reconnecting":false,"timecode":"00:00:00"})";
  EXPECT_EQ(snap["streaming"].dump(), idle);
  EXPECT_EQ(snap["recording"].dump(), idle);
  auto types = obs.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "GetSceneItemList"), 0);
}

TEST_F(ObsCommands, SnapshotEndsAtTheFirstRequiredFailure) {
  env.limits = {2000ms, 400ms, 400ms};
  const std::pair<std::string, std::string> cases[] = {
      {"GetVersion", "OBS nie odpowiedział na żądanie GetVersion."},
      {"GetSceneList", "OBS: Brak scen (kod 600)"},
      {"GetInputList", "OBS: Brak scen (kod 600)"},
  };
  for (const auto& [failing, text] : cases) {
    FakeObs obs(collection([failing](const std::string& type, const Json&) -> std::optional<Json> {
      if (type == "GetVersion" && failing == type) return Json("silent");
      if (type == failing) return refused(600, "Brak scen");
      return std::nullopt;
    }));
    point_at(obs.port());
    vexo::testing::LogMark mark;
    EXPECT_EQ(call("obs_get_snapshot"), std::unexpected(text)) << failing;
    obs.join();
    EXPECT_EQ(obs.ending(), "dropped") << failing;
    EXPECT_EQ(mark.since(), "");
    EXPECT_TRUE(state.obs_lock.try_lock().owns_lock()) << "the lock is released";
  }
}

// A snapshot's answer reduced to what the rows below change, or the error text.
Result snapshot_summary(const Result& r) {
  if (!r) return r;
  auto snap = Json::parse(*r);
  std::string inputs;
  for (const auto& i : snap["audioInputs"]) inputs += " " + i["name"].get<std::string>();
  return fill("items {} inputs{} streaming {} recording {}", snap["sceneItems"].size(), inputs,
              flag_text(snap["streaming"]["active"]), flag_text(snap["recording"]["active"]));
}

// The outcome of a snapshot is what the same requests give one after another (GetVersion,
// GetSceneList, GetSceneItemList, GetInputList, the mute states, the two statuses), each with its
// own limit from the end of the turn before, although several are written at once. The peer
// serves one request at a time in the order they arrive, as OBS does, here with what a row says
// about some requests (the small collection above for the rest) and, where a row says so, a share
// of the limit as each request's work. Limits are short; every timing keeps a margin of several
// hundred milliseconds on the side that would change the outcome.
TEST_F(ObsCommands, SnapshotOutcomeIsThatOfTheRequestsOneAfterAnother) {
  using Kind = test::Reply::Kind;
  using Reply = test::Reply;
  struct Row {
    std::string what;
    std::function<std::optional<Reply>(const std::string& type)> obs;  // nullopt: the collection's answer
    std::function<double(const std::string& type)> work;                // share of the limit; none: at once
    std::chrono::milliseconds limit;
    Result outcome;
  };
  const Result all = Result("items 3 inputs Dziwny ąa Ąb streaming true recording true");
  const Row rows[] = {
      {"OBS exits while the scene items wait",
       [](const std::string& type) -> std::optional<Reply> {
         if (type == "GetSceneItemList") return Reply{.kind = Kind::Quit};
         return std::nullopt;
       },
       nullptr, 1500ms,
       std::unexpected(std::string("OBS zamknął połączenie: Server stopping. (1001). Sprawdź hasło WebSocket."))},
      {"the stream ends while the scene items wait",
       [](const std::string& type) -> std::optional<Reply> {
         if (type == "GetSceneItemList") return Reply{.kind = Kind::End};
         return std::nullopt;
       },
       nullptr, 1500ms, std::unexpected(std::string("OBS zamknął połączenie WebSocket."))},
      {"the stream ends while the first mute state waits: the statuses after it count as lost",
       [](const std::string& type) -> std::optional<Reply> {
         if (type == "GetInputMute") return Reply{.kind = Kind::End};
         return std::nullopt;
       },
       nullptr, 1500ms, Result("items 3 inputs streaming false recording false")},
      // The stall outlasts one limit and ends well within two; the late answer never comes. Only
      // the request waiting through it is lost.
      {"OBS stalls on the scene items, then answers the rest",
       [](const std::string& type) -> std::optional<Reply> {
         if (type == "GetSceneItemList") return Reply{.kind = Kind::Silent, .delay = 1600ms};
         return std::nullopt;
       },
       nullptr, 1500ms, Result("items 0 inputs Dziwny ąa Ąb streaming true recording true")},
      // One after another each answer comes 0.35 of a limit into its turn: all succeed.
      {"every request takes 0.35 of the limit", nullptr, [](const std::string&) { return 0.35; }, 1000ms, all},
      // GetInputList runs out of time one after another, whatever came before it.
      {"GetInputList takes 1.3 of the limit", nullptr,
       [](const std::string& type) { return type == "GetInputList" ? 1.3 : 0.0; }, 1500ms,
       std::unexpected(std::string("OBS nie odpowiedział na żądanie GetInputList."))},
      {"a frame that is not JSON in place of GetStreamStatus's answer",
       [](const std::string& type) -> std::optional<Reply> {
         if (type == "GetStreamStatus") return Reply{.kind = Kind::Text, .text = "nie JSON"};
         return std::nullopt;
       },
       nullptr, 1500ms, Result("items 3 inputs Dziwny ąa Ąb streaming false recording true")},
      {"an answer without \"d\" in place of GetStreamStatus's answer",
       [](const std::string& type) -> std::optional<Reply> {
         if (type == "GetStreamStatus") return Reply{.kind = Kind::Text, .text = R"({"op":7})"};
         return std::nullopt;
       },
       nullptr, 1500ms, Result("items 3 inputs Dziwny ąa Ąb streaming false recording true")},
      // One after another the scene items run out of time, GetInputList goes out and the stream
      // ends before its answer. (Written ahead, GetInputList's answer would come first.)
      {"the stream ends after the scene items ran out of time",
       [](const std::string& type) -> std::optional<Reply> {
         if (type == "GetSceneItemList") return Reply{.kind = Kind::End, .delay = 1950ms};
         return std::nullopt;
       },
       nullptr, 1500ms, std::unexpected(std::string("OBS zamknął połączenie WebSocket."))},
  };
  for (const auto& row : rows) {
    env.limits = {2000ms, row.limit, row.limit};
    FakeObs obs(test::Responder([&row, answer = collection()](const test::Request& r) {
      std::optional<Reply> reply = row.obs ? row.obs(r.type) : std::nullopt;
      if (!reply) reply = reply_of(answer(r.type, r.data));
      if (row.work) reply->delay = std::chrono::duration_cast<std::chrono::milliseconds>(row.limit * row.work(r.type));
      return *reply;
    }));
    point_at(obs.port());
    vexo::testing::LogMark mark;
    EXPECT_EQ(snapshot_summary(call("obs_get_snapshot")), row.outcome) << row.what;
    obs.join();
    EXPECT_EQ(mark.since(), "") << row.what;
    EXPECT_TRUE(state.obs_lock.try_lock().owns_lock()) << row.what;
  }
}

// A peer may nest a value as deep as it likes. Every command runs here on a 256 KiB stack, far
// too small to copy or print a value 100,000 levels deep: a deep answer or event is an error of
// the reader (a required request's failure, an optional one passed over), and the program goes
// on.
TEST_F(ObsCommands, DeepAnswersAreReadErrorsNeverCrashes) {
  using Kind = test::Reply::Kind;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_answer =
      R"({"op":7,"d":{"requestId":"@ID","requestStatus":{"code":100,"result":true},"responseData":)" + deep + "}}";
  const std::string not_json = "OBS zwrócił nieprawidłowy JSON: ";
  // The error texts of the reader, without the reader's own description.
  auto outcome = [&](Result r, bool snapshot) -> Result {
    if (!r && r.error().starts_with(not_json)) return std::unexpected(not_json);
    return snapshot ? snapshot_summary(r) : r;
  };
  struct Row {
    std::string what;
    std::string command;
    std::function<bool(const test::Request&)> deep;  // which request gets the deep answer
    bool deep_event_in_handshake;
    Result outcome;
  };
  const Row rows[] = {
      {"GetVersion of the connection test", "obs_test_connection",
       [](const test::Request& r) { return r.type == "GetVersion"; }, false, std::unexpected(not_json)},
      {"GetSceneList of the snapshot", "obs_get_snapshot",
       [](const test::Request& r) { return r.type == "GetSceneList"; }, false, std::unexpected(not_json)},
      {"GetInputList of the snapshot", "obs_get_snapshot",
       [](const test::Request& r) { return r.type == "GetInputList"; }, false, std::unexpected(not_json)},
      {"one GetInputMute of the snapshot: that input is left out", "obs_get_snapshot",
       [](const test::Request& r) { return r.type == "GetInputMute" && r.data["inputName"] == "ąa"; }, false,
       Result("items 3 inputs Dziwny Ąb streaming true recording true")},
      {"an event before Identified", "obs_test_connection", nullptr, true, std::unexpected(not_json)},
  };
  auto answers = collection();
  for (const auto& row : rows) {
    ScriptedServer server([&](Ws& ws) {
      if (row.deep_event_in_handshake) {
        test::accept(ws);
        test::send_text(ws, R"({"op":0,"d":{"rpcVersion":1}})");
        test::read_text(ws);
        test::send_text(ws, R"({"op":5,"d":{"eventType":"X","eventData":)" + deep + "}}");
        test::send_text(ws, R"({"op":2,"d":{"negotiatedRpcVersion":1}})");
      } else {
        test::greet(ws);
      }
      test::serve_in_order(ws, [&](const test::Request& r) {
        if (row.deep && row.deep(r)) return test::Reply{.kind = Kind::Text, .text = deep_answer};
        return reply_of(answers(r.type, r.data));
      });
    });
    point_at(server.port());
    Result got;
    vexo::testing::run_on_stack(256 * 1024, [&] { got = call(row.command, {{"password", nullptr}}); });
    EXPECT_EQ(outcome(got, row.command == "obs_get_snapshot"), row.outcome) << row.what;
    server.join();
    EXPECT_TRUE(state.obs_lock.try_lock().owns_lock()) << row.what;
  }
  // And the next command works as ever.
  FakeObs obs(collection());
  point_at(obs.port());
  EXPECT_EQ(snapshot_summary(call("obs_get_snapshot")), Result("items 3 inputs Dziwny ąa Ąb streaming true recording true"));
}

// ---- the action commands and the connection test -------------------------------------------

TEST_F(ObsCommands, ActionsSendTrimmedNamesLogAndAnswer) {
  const std::string long_name(256, 'a');
  struct Case {
    std::string command;
    Json args;
    Json response;
    std::string request;  // type and data as OBS got them
    std::string answer;
    std::string log;
  };
  const Case cases[] = {
      {"obs_set_scene", {{"sceneName", "\u00a0 Przerwa \t"}, {"password", nullptr}}, Json::object(),
       R"(SetCurrentProgramScene {"sceneName":"Przerwa"})", R"({"ok":true,"message":"Aktywna scena: Przerwa"})",
       "Zmieniono scenę OBS na: Przerwa"},
      {"obs_set_scene", {{"sceneName", long_name}, {"password", nullptr}}, Json::object(),
       R"(SetCurrentProgramScene {"sceneName":")" + long_name + "\"}",
       R"({"ok":true,"message":"Aktywna scena: )" + long_name + "\"}", "Zmieniono scenę OBS na: " + long_name},
      {"obs_set_scene_item_enabled", {{"sceneName", " Główna "}, {"sceneItemId", 0}, {"enabled", false}, {"password", nullptr}},
       Json::object(), R"(SetSceneItemEnabled {"sceneItemEnabled":false,"sceneItemId":0,"sceneName":"Główna"})",
       R"({"ok":true,"message":"Źródło zostało ukryte."})",
       "Ustawiono widoczność elementu OBS scene=Główna id=0 enabled=false"},
      {"obs_set_scene_item_enabled", {{"sceneName", "G"}, {"sceneItemId", 12}, {"enabled", true}, {"password", nullptr}},
       Json::object(), R"(SetSceneItemEnabled {"sceneItemEnabled":true,"sceneItemId":12,"sceneName":"G"})",
       R"({"ok":true,"message":"Źródło zostało pokazane."})", "Ustawiono widoczność elementu OBS scene=G id=12 enabled=true"},
      {"obs_set_input_mute", {{"inputName", " Mikrofon "}, {"muted", true}, {"password", nullptr}}, Json::object(),
       R"(SetInputMute {"inputMuted":true,"inputName":"Mikrofon"})", R"({"ok":true,"message":"Wyciszono: Mikrofon"})",
       "Ustawiono wyciszenie źródła OBS Mikrofon: true"},
      {"obs_set_input_mute", {{"inputName", "Mikrofon"}, {"muted", false}, {"password", nullptr}}, Json::object(),
       R"(SetInputMute {"inputMuted":false,"inputName":"Mikrofon"})", R"({"ok":true,"message":"Włączono dźwięk: Mikrofon"})",
       "Ustawiono wyciszenie źródła OBS Mikrofon: false"},
      {"obs_toggle_stream", {{"password", nullptr}}, {{"outputActive", true}}, "ToggleStream {}",
       R"({"ok":true,"message":"Transmisja OBS została uruchomiona."})", "Przełączono transmisję OBS; active=true"},
      {"obs_toggle_stream", {{"password", nullptr}}, Json::object(), "ToggleStream {}",
       R"({"ok":true,"message":"Transmisja OBS została zatrzymana."})", "Przełączono transmisję OBS; active=false"},
      {"obs_toggle_record", {{"password", nullptr}}, {{"outputActive", true}}, "ToggleRecord {}",
       R"({"ok":true,"message":"Nagrywanie OBS zostało uruchomione."})", "Przełączono nagrywanie OBS; active=true"},
      {"obs_toggle_record", {{"password", nullptr}}, {{"outputActive", "true"}}, "ToggleRecord {}",
       R"({"ok":true,"message":"Nagrywanie OBS zostało zatrzymane."})", "Przełączono nagrywanie OBS; active=false"},
      {"obs_test_connection", {{"password", nullptr}}, Json::object(), "GetVersion {}",
       R"({"connected":true,"obsVersion":"nieznana","websocketVersion":"nieznana","rpcVersion":1})",
       "Połączono z OBS nieznana / obs-websocket nieznana"},
  };
  for (const auto& c : cases) {
    FakeObs obs([&](const std::string&, const Json&) { return std::optional<Json>(ok(c.response)); });
    point_at(obs.port());
    vexo::testing::LogMark mark;
    EXPECT_EQ(call(c.command, c.args), Result(c.answer)) << c.command;
    obs.join();
    auto requests = obs.requests();
    ASSERT_EQ(requests.size(), 1u) << c.command;
    EXPECT_EQ(requests[0].first + " " + requests[0].second.dump(), c.request);
    EXPECT_EQ(obs.ending(), "close frame") << c.command;
    EXPECT_TRUE(mark.since().ends_with(" [INFO] " + c.log + "\n")) << mark.since();
  }
}

// Own checks come before the lock: they answer at once while another command holds it.
TEST_F(ObsCommands, ValidationAnswersAtOnceEvenWhileTheLockIsHeld) {
  auto held = state.obs_lock.try_lock();
  ASSERT_TRUE(held.owns_lock());
  const std::string scene = "Nieprawidłowa nazwa sceny OBS.";
  const std::string item = "Nieprawidłowe źródło sceny OBS.";
  const std::string input = "Nieprawidłowa nazwa źródła audio OBS.";
  std::string two_byte_names;  // 129 characters, 258 bytes
  for (int i = 0; i < 129; ++i) two_byte_names += "ą";
  const std::pair<std::pair<std::string, Json>, std::string> cases[] = {
      {{"obs_set_scene", {{"sceneName", " \u3000\n"}, {"password", nullptr}}}, scene},
      {{"obs_set_scene", {{"sceneName", std::string(257, 'a')}, {"password", nullptr}}}, scene},
      {{"obs_set_scene", {{"sceneName", two_byte_names}, {"password", nullptr}}}, scene},
      {{"obs_set_scene_item_enabled", {{"sceneName", "Główna"}, {"sceneItemId", -1}, {"enabled", true}, {"password", nullptr}}},
       item},
      {{"obs_set_scene_item_enabled", {{"sceneName", ""}, {"sceneItemId", 1}, {"enabled", true}, {"password", nullptr}}},
       item},
      {{"obs_set_input_mute", {{"inputName", "  "}, {"muted", true}, {"password", nullptr}}}, input},
  };
  for (const auto& [call_args, text] : cases) {
    EXPECT_EQ(call(call_args.first, call_args.second, 2s), std::unexpected(text)) << call_args.second.dump();
  }
  // A valid call waits for the lock, and goes on once it is free.
  point_at(test::closed_port());
  boost::asio::io_context io;
  std::optional<CommandResult> valid;
  boost::asio::co_spawn(io, run_obs_command(state, "obs_set_scene", {{"sceneName", "Główna"}, {"password", nullptr}}, env),
                        [&](std::exception_ptr, CommandResult r) { valid = std::move(r); });
  io.run_for(300ms);
  EXPECT_FALSE(valid);
  held.release();
  io.run();
  ASSERT_TRUE(valid);
  EXPECT_TRUE(valid->error().starts_with("Nie można połączyć z OBS.")) << valid->error();
}

TEST_F(ObsCommands, RefusalDropsTheConnectionAndLogsNothing) {
  FakeObs obs([](const std::string&, const Json&) {
    return std::optional<Json>(refused(600, "No source was found by the name of `X`."));
  });
  point_at(obs.port());
  vexo::testing::LogMark mark;
  EXPECT_EQ(call("obs_set_scene", {{"sceneName", "X"}, {"password", nullptr}}),
            std::unexpected(std::string("OBS: No source was found by the name of `X`. (kod 600)")));
  obs.join();
  EXPECT_EQ(obs.ending(), "dropped");
  EXPECT_EQ(mark.since(), "");
  EXPECT_TRUE(state.obs_lock.try_lock().owns_lock());
}

TEST_F(ObsCommands, ObsNotRunning) {
  point_at(test::closed_port());
  const std::string refused_text =
      "Nie można połączyć z OBS. Uruchom OBS Studio, włącz serwer WebSocket i sprawdź port 4455.";
  vexo::testing::LogMark mark;
  const std::pair<std::string, Json> calls[] = {
      {"obs_test_connection", {{"password", "x"}}},
      {"obs_get_snapshot", {{"password", nullptr}}},
      {"obs_set_scene", {{"sceneName", "A"}, {"password", nullptr}}},
      {"obs_set_scene_item_enabled", {{"sceneName", "A"}, {"sceneItemId", 1}, {"enabled", true}, {"password", nullptr}}},
      {"obs_set_input_mute", {{"inputName", "A"}, {"muted", true}, {"password", nullptr}}},
      {"obs_toggle_stream", {{"password", nullptr}}},
      {"obs_toggle_record", {{"password", nullptr}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(call(name, args), std::unexpected(refused_text)) << name;
  EXPECT_EQ(mark.since(), "");
  EXPECT_TRUE(state.obs_lock.try_lock().owns_lock());
}

// A given password is used even when another is stored; without one, the stored one is used.
TEST_F(ObsCommands, PasswordGivenOrStored) {
  ASSERT_TRUE(save_obs_password("zapisane", store));
  for (const auto& [given, used] : std::vector<std::pair<Json, std::string>>{{nullptr, "zapisane"}, {"", "zapisane"},
                                                                          {" podane ", " podane "}}) {
    std::string identify;
    ScriptedServer server([&](Ws& ws) {
      identify = test::greet(ws, Json::parse(R"({"op":0,"d":{"rpcVersion":1,"authentication":{"challenge":"c","salt":"s"}}})"));
      Json request = test::read_json(ws);
      Json response = ok({{"outputActive", true}});
      response["requestId"] = request["d"]["requestId"];
      test::send_json(ws, Json{{"op", 7}, {"d", response}});
      test::drain(ws);
    });
    point_at(server.port(), true);
    EXPECT_TRUE(call("obs_toggle_record", {{"password", given}}));
    server.join();
    EXPECT_EQ(Json::parse(identify)["d"]["authentication"], obs_auth_string(used, "s", "c")) << given.dump();
  }
}

// Commands take the lock in the order they asked; a save waits for a running connection.
TEST_F(ObsCommands, SaveWaitsForTheRunningCommand) {
  FakeObs obs([](const std::string&, const Json&) {
    test::sleep_ms(300);
    return std::optional<Json>(ok({{"obsVersion", "29"}}));
  });
  point_at(obs.port());
  boost::asio::io_context io;
  std::vector<std::string> finished;
  auto record = [&](std::string what) {
    return [&finished, what](std::exception_ptr, CommandResult r) { finished.push_back(what + (r ? "" : ": " + r.error())); };
  };
  boost::asio::co_spawn(io, run_obs_command(state, "obs_test_connection", {{"password", nullptr}}, env), record("test"));
  boost::asio::co_spawn(io, run_obs_command(state, "obs_save_settings",
                                            {{"settings", {{"host", "localhost"}, {"port", 4455}, {"rememberPassword", false}}},
                                             {"password", nullptr}},
                                            env),
                        record("save"));
  boost::asio::co_spawn(io, run_obs_command(state, "obs_forget_password", Json::object(), env), record("forget"));
  io.run_for(5s);
  obs.join();
  EXPECT_EQ(finished, (std::vector<std::string>{"test", "save", "forget"}));
}

// ---- settings commands ---------------------------------------------------------------------

TEST_F(ObsCommands, GetSettingsWithoutAFile) {
  EXPECT_EQ(call("obs_get_settings"),
            Result(R"({"host":"127.0.0.1","port":4455,"rememberPassword":true,"hasSavedPassword":false,"localOnly":true})"));
  EXPECT_FALSE(std::filesystem::exists(state.settings_path));
  ASSERT_TRUE(save_obs_password("x", store));
  EXPECT_EQ(Json::parse(*call("obs_get_settings"))["hasSavedPassword"], true);
  test::write_file(state.settings_path, "{");
  EXPECT_TRUE(call("obs_get_settings").error().starts_with("Plik ustawień OBS jest uszkodzony: "));
}

TEST_F(ObsCommands, SaveKeepsTheHostAsGivenAndThePasswordOutOfEverything) {
  const std::string secret = "sekret-ąę 123";
  vexo::testing::LogMark mark;
  auto answer = call("obs_save_settings", {{"settings", {{"host", " LOCALHOST "}, {"port", 4456}, {"rememberPassword", true}}},
                                           {"password", secret}});
  EXPECT_EQ(answer, Result(R"({"host":" LOCALHOST ","port":4456,"rememberPassword":true,"hasSavedPassword":true,"localOnly":true})"));
  EXPECT_EQ(file(), "{\n  \"host\": \" LOCALHOST \",\n  \"port\": 4456,\n  \"rememberPassword\": true\n}");
  const std::string log = mark.since();
  EXPECT_TRUE(log.ends_with(" [INFO] Zapisano lokalne ustawienia OBS host= LOCALHOST  port=4456 remember_password=true\n"))
      << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(file().find(secret), std::string::npos);
  EXPECT_EQ(memory->secrets.begin()->second, secret);

  // No password given: the stored one stays.
  answer = call("obs_save_settings", {{"settings", {"127.0.0.1", 4455, true}}, {"password", ""}});
  EXPECT_EQ(Json::parse(*answer)["hasSavedPassword"], true);
  EXPECT_EQ(memory->secrets.begin()->second, secret);

  // Not remembered: the stored one goes and the given one is not kept.
  answer = call("obs_save_settings", {{"settings", {{"host", "::1"}, {"port", 4455}, {"rememberPassword", false}}},
                                      {"password", "nowe"}});
  EXPECT_EQ(answer, Result(R"({"host":"::1","port":4455,"rememberPassword":false,"hasSavedPassword":false,"localOnly":true})"));
  EXPECT_TRUE(memory->secrets.empty());
}

TEST_F(ObsCommands, SaveRefusesWhatValidationRefuses) {
  ASSERT_TRUE(save_obs_password("zostaje", store));
  EXPECT_EQ(call("obs_save_settings", {{"settings", {{"host", "192.168.1.10"}, {"port", 0}, {"rememberPassword", false}}},
                                       {"password", "x"}}),
            std::unexpected(std::string("Ze względów bezpieczeństwa wersja 0.3.0 obsługuje wyłącznie lokalny OBS "
                                        "(localhost, 127.0.0.1 lub ::1).")));
  EXPECT_EQ(call("obs_save_settings", {{"settings", {{"host", "127.0.0.1"}, {"port", 0}, {"rememberPassword", false}}},
                                       {"password", nullptr}}),
            std::unexpected(std::string("Port OBS musi mieścić się w zakresie 1–65535.")));
  EXPECT_FALSE(std::filesystem::exists(state.settings_path));
  EXPECT_EQ(memory->secrets.size(), 1u);
}

TEST_F(ObsCommands, ForgetWithNothingStored) {
  vexo::testing::LogMark mark;
  EXPECT_EQ(call("obs_forget_password"), Result(R"({"ok":true,"message":"Usunięto zapisane hasło OBS."})"));
  EXPECT_EQ(file(), "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 4455,\n  \"rememberPassword\": false\n}");
  EXPECT_TRUE(mark.since().ends_with(" [INFO] Usunięto hasło OBS z magazynu poświadczeń Windows\n"));
}

// ---- arguments -----------------------------------------------------------------------------

TEST_F(ObsCommands, ArgumentErrorsComeFirstAndRunNothing) {
  auto held = state.obs_lock.try_lock();  // a call that got past its arguments would wait
  const std::pair<std::pair<std::string, Json>, std::string> cases[] = {
      {{"obs_save_settings", {{"password", nullptr}}},
       "invalid args `settings` for command `obs_save_settings`: command obs_save_settings missing required key settings"},
      {{"obs_save_settings", {{"settings", {{"host", "localhost"}, {"port", 70000}, {"rememberPassword", true}}}}},
       "invalid args `settings` for command `obs_save_settings`: invalid value: integer `70000`, expected u16"},
      {{"obs_save_settings", {{"settings", {{"host", "localhost"}, {"port", nullptr}, {"rememberPassword", true}}}}},
       "invalid args `settings` for command `obs_save_settings`: invalid type: null, expected u16"},
      {{"obs_save_settings", {{"settings", {{"host", "localhost"}, {"port", "4455"}, {"rememberPassword", true}}}}},
       "invalid args `settings` for command `obs_save_settings`: invalid type: string \"4455\", expected u16"},
      {{"obs_save_settings", {{"settings", {{"host", "localhost"}, {"port", 4455}}}}},
       "invalid args `settings` for command `obs_save_settings`: missing field `rememberPassword`"},
      {{"obs_set_scene", {{"sceneName", nullptr}}},
       "invalid args `sceneName` for command `obs_set_scene`: command obs_set_scene missing required key sceneName"},
      {{"obs_set_scene", {{"sceneName", "A"}, {"password", 5}}},
       "invalid args `password` for command `obs_set_scene`: invalid type: integer `5`, expected a string"},
      {{"obs_set_scene_item_enabled", {{"sceneName", "A"}, {"sceneItemId", 1.5}, {"enabled", true}}},
       "invalid args `sceneItemId` for command `obs_set_scene_item_enabled`: invalid type: floating point `1.5`, expected i64"},
      {{"obs_set_scene_item_enabled", {{"sceneName", "A"}, {"sceneItemId", 9223372036854775808u}, {"enabled", true}}},
       "invalid args `sceneItemId` for command `obs_set_scene_item_enabled`: invalid type: integer "
       "`9223372036854775808`, expected i64"},
      {{"obs_set_scene_item_enabled", {{"sceneName", "A"}, {"sceneItemId", 1}}},
       "invalid args `enabled` for command `obs_set_scene_item_enabled`: command obs_set_scene_item_enabled missing "
       "required key enabled"},
      {{"obs_set_input_mute", {{"inputName", "A"}, {"muted", "true"}}},
       "invalid args `muted` for command `obs_set_input_mute`: invalid type: string \"true\", expected a boolean"},
      {{"obs_get_snapshot", {{"password", Json::array()}}},
       "invalid args `password` for command `obs_get_snapshot`: invalid type: sequence, expected a string"},
      {{"obs_nope", Json::object()}, "Command obs_nope not found"},
  };
  for (const auto& [c, text] : cases) EXPECT_EQ(call(c.first, c.second, 1s), std::unexpected(text)) << c.second.dump();
  EXPECT_FALSE(std::filesystem::exists(state.settings_path));
}

}  // namespace
}  // namespace vexo::obs
