// Page messages whose values are nested as deep as a page can send, in real web views under
// Xvfb: from a window that may call nothing (about) and from the OBS window, each call gets its
// refusal or argument error, and the program goes on answering. Then the program's own path for
// an admitted OBS command (dispatcher, task, argument reading) on a small stack.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "obs/obs_commands.hpp"
#include "obs/obs_state.hpp"
#include "platform/application.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/windows.hpp"
#include "support/gui.hpp"
#include "support/small_stack.hpp"

using namespace vexo;
using namespace std::chrono_literals;
using json = nlohmann::json;
using vexo::testing::eval_json;
using vexo::testing::pump_until;

namespace {

std::optional<platform::App> g_app;
std::shared_ptr<obs::ObsState> g_state;

// Opens a window and waits until its page `page` is loaded with the page API in place.
platform::WindowPtr open_loaded(void (*open)(const platform::App&), std::string_view label, const std::string& page) {
  open(*g_app);
  platform::WindowPtr w;
  pump_until([&] { return (w = g_app->get_window(label)) != nullptr; });
  if (!w) {
    ADD_FAILURE() << "window " << label << " did not open";
    return nullptr;
  }
  if (!vexo::testing::loaded_containing(w, page)) return nullptr;
  vexo::testing::wait_value(w, "!!window.__VEXO_APP__", [](const json& v) { return v == true; });
  return w;
}

// In the page: a value nested `depth` arrays deep; the deepest request JSON.stringify still
// turns into text; a call with a command name that is not text, sent as the page API would.
const char* kPageHelpers = R"JS((() => {
  window.__deep = depth => { let v = "x"; for (let i = 0; i < depth; i++) v = [v]; return v; };
  window.__deepest = () => {
    let lo = 1, hi = 200000;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      try { JSON.stringify({ id: 1, cmd: "obs_set_scene", args: { sceneName: __deep(mid) } }); lo = mid; }
      catch (e) { hi = mid - 1; }
    }
    return lo;
  };
  window.__rawCall = (cmd, args) => new Promise((resolve, reject) => {
    const id = 1e9 + Math.floor(Math.random() * 1e6);
    document.addEventListener("__vexo_command_answer", function on(event) {
      const m = JSON.parse(event.detail);
      if (m.id !== id) return;
      document.removeEventListener("__vexo_command_answer", on);
      if ("error" in m) reject(m.error); else resolve(m.ok);
    });
    document.dispatchEvent(new CustomEvent("__vexo_command_request",
                                           { detail: id + " " + JSON.stringify({ cmd: cmd, args: args }) }));
  });
  return true;
})())JS";

// Runs a promise in the page and gives {"ok": value} or {"error": reason}; null when it did not
// settle within the limit.
json settle(const platform::WindowPtr& w, const std::string& promise) {
  static int counter = 0;
  const std::string key = std::to_string(++counter);
  auto started = eval_json(w, "(() => { window.__calls = window.__calls || {}; (" + promise + ").then(v => { __calls[" +
                                  key + "] = {ok: v}; }, e => { __calls[" + key + "] = {error: e}; }); return 1; })()");
  if (started != 1) return {{"start", started}};
  json out;
  pump_until([&] { return !(out = eval_json(w, "window.__calls[" + key + "] || null")).is_null(); });
  return out;
}

json refused(const std::string& name) { return {{"error", "Command " + name + " not allowed by ACL"}}; }

json bad_arg(const std::string& command, const std::string& key, const std::string& detail) {
  return {{"error", "invalid args `" + key + "` for command `" + command + "`: " + detail}};
}

using vexo::testing::run_on_stack;

}  // namespace

TEST(DeepPageMessages, RefusedOrArgumentErrorAndTheProgramGoesOn) {
  auto about = open_loaded(shell::open_about_window, shell::kAboutLabel, "about.html");
  auto obs = open_loaded(shell::open_obs_window, shell::kObsLabel, "obs.html");
  ASSERT_TRUE(about && obs);
  // From here the event-loop thread may grow its stack to 1 MiB only, as a Windows program's
  // main thread (the web views already run; threads started later are not affected).
  rlimit stack{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
  stack.rlim_cur = std::min<rlim_t>(stack.rlim_cur, 1 << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &stack), 0);
  ASSERT_EQ(eval_json(about, kPageHelpers), true);
  ASSERT_EQ(eval_json(obs, kPageHelpers), true);

  const json deepest = eval_json(obs, "__deepest()");
  ASSERT_TRUE(deepest.is_number_integer()) << deepest.dump();
  std::printf("deepest value JSON.stringify turns into text in a page: %d levels\n", deepest.get<int>());
  ASSERT_GE(deepest.get<int>(), 1000) << "the engine should carry values a thousand deep";
  // The page's channel end turns the request into text once more, a few frames further down.
  const std::string depth = std::to_string(deepest.get<int>() - 16);
  const std::string deep = "__deep(" + depth + ")";
  auto invoke = [](const std::string& name, const std::string& args) {
    return "window.__VEXO_APP__.core.invoke(" + json(name).dump() + ", " + args + ")";
  };

  struct Case {
    platform::WindowPtr window;
    std::string promise;
    json answer;
  };
  const Case cases[] = {
      {about, invoke("obs_set_scene", "{ sceneName: " + deep + " }"), refused("obs_set_scene")},
      {about, invoke("plugin:app|name", deep), refused("plugin:app|name")},
      // A command name that is not text is refused as such, without being printed back.
      {about, "__rawCall(" + deep + ", {})", refused("")},
      {obs, "__rawCall(" + deep + ", { sceneName: " + deep + " })", refused("")},
      {obs, "__rawCall(5, {})", refused("")},
      {obs, invoke("obs_set_scene", "{ sceneName: " + deep + " }"),
       bad_arg("obs_set_scene", "sceneName", "invalid type: sequence, expected a string")},
      {obs, invoke("obs_set_scene_item_enabled", "{ sceneName: 'x', sceneItemId: " + deep + " }"),
       bad_arg("obs_set_scene_item_enabled", "sceneItemId", "invalid type: sequence, expected i64")},
      {obs, invoke("obs_save_settings", "{ settings: " + deep + " }"),
       bad_arg("obs_save_settings", "settings", "invalid length 1, expected struct ObsSettings with 3 elements")},
      {obs, invoke("obs_save_settings", "{ settings: { host: " + deep + ", port: 4455, rememberPassword: false } }"),
       bad_arg("obs_save_settings", "settings", "invalid type: sequence, expected a string")},
      {obs, invoke("obs_get_snapshot", "{ password: " + deep + " }"),
       bad_arg("obs_get_snapshot", "password", "invalid type: sequence, expected a string")},
      {obs, invoke("plugin:window|title", "{ label: " + deep + " }"),
       bad_arg("plugin:window|title", "label", "invalid type: sequence, expected a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(settle(c.window, c.promise), c.answer) << c.promise;

  // Still running, and still answering both windows as before.
  EXPECT_EQ(settle(obs, invoke("obs_get_settings", "{}")),
            json({{"ok", {{"host", "127.0.0.1"}, {"port", 1}, {"rememberPassword", false}, {"hasSavedPassword", false},
                          {"localOnly", true}}}}));
  EXPECT_EQ(settle(about, invoke("obs_get_settings", "{}")), refused("obs_get_settings"));
  EXPECT_EQ(settle(obs, invoke("plugin:app|name", "{}")), json({{"ok", "Vexo Orvel"}}));
}

// A text pasted into a field can hold one half of a UTF-16 surrogate pair. The page's JSON
// writes it as an escape that no UTF-8 text can hold; the call is still answered, exactly once:
// an argument that held one is an argument error, a name that held one is no command's name.
// From the OBS page and from a page that may call nothing, with whole pairs still read as sent.
TEST(PageCalls, EachCallWithALoneSurrogateSettlesExactlyOnce) {
  auto about = open_loaded(shell::open_about_window, shell::kAboutLabel, "about.html");
  auto obs = open_loaded(shell::open_obs_window, shell::kObsLabel, "obs.html");
  ASSERT_TRUE(about && obs);
  // Every settlement of each call, and every answer the program hands to the document, by call.
  const char* kCounters = R"JS((() => {
    window.__settled = [];
    window.__answers = {};
    document.addEventListener("__vexo_command_answer", event => {
      const id = JSON.parse(event.detail).id;
      __answers[id] = (__answers[id] || 0) + 1;
    });
    window.__track = promise => {
      const n = __settled.length;
      __settled.push([]);
      promise.then(v => __settled[n].push({ ok: v }), e => __settled[n].push({ error: e }));
    };
    return true;
  })())JS";
  ASSERT_EQ(eval_json(about, kCounters), true);
  ASSERT_EQ(eval_json(obs, kCounters), true);

  const std::string high = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  const std::string low = "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string settings = "settings: { host: '127.0.0.1', port: 1, rememberPassword: false }";
  struct Case {
    platform::WindowPtr window;
    std::string name;  // JavaScript string literals: a lone surrogate is what the page holds
    std::string args;
    json answer;
  };
  const Case cases[] = {
      {obs, "'obs_save_settings'", "{ " + settings + ", password: 'A\\ud800B' }",
       bad_arg("obs_save_settings", "password", high)},
      {obs, "'obs_test_connection'", "{ password: 'A\\udc00B' }", bad_arg("obs_test_connection", "password", low)},
      {obs, "'obs_get_settings\\ud800'", "{}", refused("obs_get_settings" + fffd)},
      {obs, "'\\udc00obs_get_settings'", "{}", refused(fffd + "obs_get_settings")},
      {obs, "'obs_save_settings'", "{ " + settings + ", password: 'A\\ud83d\\ude00B' }",
       json({{"ok", {{"host", "127.0.0.1"}, {"port", 1}, {"rememberPassword", false}, {"hasSavedPassword", false},
                     {"localOnly", true}}}})},
      {obs, "'obs_get_settings\\ud83d\\ude00'", "{}", refused("obs_get_settings\U0001F600")},
      {about, "'obs_save_settings'", "{ " + settings + ", password: 'A\\ud800B' }", refused("obs_save_settings")},
      {about, "'plugin:app|name'", "{ x: '\\udc00' }", refused("plugin:app|name")},
      {about, "'obs_get_settings\\udc00'", "{}", refused("obs_get_settings" + fffd)},
      {about, "'\\ud800'", "{}", refused(fffd)},
      {about, "'obs_get_settings'", "{ password: '\\ud83d\\ude00' }", refused("obs_get_settings")},
  };
  // All calls at once, as a page may make them.
  std::map<const platform::Window*, json> calls;
  for (const auto& c : cases) {
    ASSERT_EQ(eval_json(c.window, "(__track(window.__VEXO_APP__.core.invoke(" + c.name + ", " + c.args + ")), true)"), true);
    calls[c.window.get()].push_back(c.answer);
  }
  for (const auto& w : {obs, about}) {
    const std::size_t count = calls[w.get()].size();
    vexo::testing::wait_value(
        w, "__settled", [&](const json& v) { return v.is_array() && v.size() == count &&
                                                    std::all_of(v.begin(), v.end(), [](const json& s) { return !s.empty(); }); });
    // One more call after all of them, then a pause: an answer given twice would have come.
    EXPECT_EQ(settle(w, "window.__VEXO_APP__.core.invoke('plugin:app|name')"),
              w == obs ? json({{"ok", "Vexo Orvel"}}) : refused("plugin:app|name"));
    vexo::testing::settle(300ms);
    json wanted = json::array();
    for (const auto& answer : calls[w.get()]) wanted.push_back(json::array({answer}));
    EXPECT_EQ(eval_json(w, "__settled"), wanted) << w->label();
    const json answers = eval_json(w, "__answers");
    ASSERT_TRUE(answers.is_object()) << answers.dump();
    EXPECT_GE(answers.size(), count + 1) << answers.dump();
    for (const auto& [id, times] : answers.items()) EXPECT_EQ(times, 1) << w->label() << " call " << id;
  }
}

// The dispatcher, the OBS task and the OBS argument reading each take the arguments as they
// are: on a 256 KiB stack a value 4,000 (or 100,000) levels deep still gets its argument error,
// where a single copy of it would overflow the stack.
TEST(DeepPageMessages, TheProgramsOwnPathCostsNoStackPerLevel) {
  constexpr std::size_t kStack = 256 * 1024;
  for (std::size_t depth : {std::size_t{4000}, std::size_t{100000}}) {
    const std::string deep = std::string(depth, '[') + "1" + std::string(depth, ']');
    auto args_with = [&](const std::string& members) { return R"({)" + members + R"(})"; };
    struct Case {
      std::string command;
      std::string args;  // JSON text; DEEP stands for the nested value
      std::string answer;
    };
    const Case cases[] = {
        {"obs_set_scene", R"("sceneName":DEEP)", "invalid args `sceneName` for command `obs_set_scene`: "
                                                 "invalid type: sequence, expected a string"},
        {"obs_set_scene_item_enabled", R"("sceneName":"x","sceneItemId":DEEP)",
         "invalid args `sceneItemId` for command `obs_set_scene_item_enabled`: invalid type: sequence, expected i64"},
        {"obs_set_input_mute", R"("inputName":"x","muted":DEEP)",
         "invalid args `muted` for command `obs_set_input_mute`: invalid type: sequence, expected a boolean"},
        {"obs_save_settings", R"("settings":DEEP)", "invalid args `settings` for command `obs_save_settings`: "
                                                   "invalid length 1, expected struct ObsSettings with 3 elements"},
        {"obs_save_settings", R"("settings":{"host":"127.0.0.1","port":4455,"rememberPassword":false,"x":DEEP},"password":DEEP)",
         "invalid args `password` for command `obs_save_settings`: invalid type: sequence, expected a string"},
        {"obs_toggle_stream", R"("password":{"a":DEEP})",
         "invalid args `password` for command `obs_toggle_stream`: invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
      std::string text = args_with(c.args);
      for (auto at = text.find("DEEP"); at != std::string::npos; at = text.find("DEEP")) text.replace(at, 4, deep);
      const std::string row = c.command + " at depth " + std::to_string(depth);

      // The command's own argument reading.
      std::optional<std::string> direct;
      run_on_stack(kStack, [&] {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, obs::run_obs_command(*g_state, c.command, json::parse(text)),
                              [&](std::exception_ptr e, obs::CommandResult r) {
                                if (!e && !r) direct = r.error();
                              });
        io.run();
      });
      EXPECT_EQ(direct.value_or("(no error)"), c.answer) << row;

      // The dispatcher and the command's task, which hand the arguments on to the runtime.
      for (bool through_dispatcher : {true, false}) {
        auto answer = std::make_shared<std::promise<std::string>>();
        run_on_stack(kStack, [&] {
          platform::CommandInvocation invocation;
          invocation.name = c.command;
          invocation.args = json::parse(text);
          invocation.resolve = [answer](nlohmann::ordered_json) { answer->set_value("(answered)"); };
          invocation.reject = [answer](std::string error) { answer->set_value(std::move(error)); };
          if (through_dispatcher) {
            ASSERT_TRUE(shell::invoke_handler(*g_app, invocation));
            return;
          }
          for (const auto& [name, task] : shell::command_tasks())
            if (name == c.command) task(*g_app, std::move(invocation));
        });
        auto got = answer->get_future();
        ASSERT_EQ(got.wait_for(20s), std::future_status::ready) << row;
        EXPECT_EQ(got.get(), c.answer) << row << (through_dispatcher ? " (dispatcher)" : " (task)");
      }
    }
  }
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no DISPLAY: the web-view tests need an X server (scripts/test.sh starts Xvfb)\n");
    return 0;
  }
  auto home = vexo::testing::isolate_home("page-message-gui");
  vexo::testing::set_engine_flags();
  set_log_dir(home / "logs");
  std::filesystem::create_directories(home / "logs");

  platform::Builder builder(argc, argv);
  builder.invoke_handler(shell::invoke_handler);
  auto app = builder.build(shell::application_config());
  if (!app) {
    std::fprintf(stderr, "cannot build the application: %s\n", app.error().c_str());
    return 1;
  }
  g_app = *app;
  auto state = obs::obs_state_new(*g_app);
  if (!state) {
    std::fprintf(stderr, "cannot make the OBS state: %s\n", state.error().c_str());
    return 1;
  }
  g_state = *state;
  g_app->manage(g_state);
  // Nothing listens there: no call here may reach an OBS.
  (void)obs::write_obs_settings(g_state->settings_path, {"127.0.0.1", 1, false});
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}
