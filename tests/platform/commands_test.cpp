#include "platform/commands.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/app.hpp"
#include "platform/app_core.hpp"
#include "support/small_stack.hpp"

using namespace vexo::platform;
using json = nlohmann::json;

namespace {

struct Recorder {
  std::vector<json> answers;
  std::function<void(json)> answer() {
    return [this](json a) { answers.push_back(std::move(a)); };
  }
};

CommandCaller obs_caller() { return CommandCaller{"obs", "obs", true, "vexo://localhost/obs.html"}; }

using vexo::testing::run_on_stack;

// `depth` nested arrays around one number, as text.
std::string nested_text(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

}  // namespace

TEST(PageCommandDispatch, AdmissionComesFirstAndEachCallIsAnsweredOnce) {
  App app = App::headless("test.dispatch");
  std::vector<std::string> seen;
  app.core().set_command_handlers(
      [](std::string_view command, const CommandCaller& caller) {
        return caller.window_label == "obs" && caller.local && command != "obs_denied";
      },
      [&](const App&, CommandInvocation& inv) {
        seen.push_back(inv.name);
        if (inv.name == "obs_unhandled") return false;
        inv.resolve(inv.args);
        inv.resolve("second");          // dropped: the page already has its answer
        inv.reject("third");
        return true;
      });

  Recorder r;
  dispatch_page_command(app, "obs_denied", {{"a", 1}}, obs_caller(), r.answer());
  CommandCaller remote = obs_caller();
  remote.local = false;
  dispatch_page_command(app, "obs_echo", json::object(), remote, r.answer());
  EXPECT_TRUE(seen.empty()) << "a refused call reaches no handler";

  dispatch_page_command(app, "obs_echo", {{"a", 1}}, obs_caller(), r.answer());
  dispatch_page_command(app, "obs_echo", json::array({1, 2}), obs_caller(), r.answer());  // not named arguments
  dispatch_page_command(app, "obs_unhandled", json::object(), obs_caller(), r.answer());
  dispatch_page_command(app, "plugin:path|join", json::object(), obs_caller(), r.answer());

  EXPECT_EQ(r.answers, (std::vector<json>{
                           {{"error", "Command obs_denied not allowed by ACL"}},
                           {{"error", "Command obs_echo not allowed by ACL"}},
                           {{"ok", {{"a", 1}}}},
                           {{"ok", json::object()}},
                           {{"error", "Command obs_unhandled not found"}},
                           {{"error", "Command plugin:path|join not found"}},
                       }));
  EXPECT_EQ(seen, (std::vector<std::string>{"obs_echo", "obs_echo", "obs_unhandled"}));

  // Without an admission rule nothing is admitted.
  App bare = App::headless("test.bare");
  Recorder b;
  dispatch_page_command(bare, "obs_echo", json::object(), obs_caller(), b.answer());
  ASSERT_EQ(b.answers.size(), 1u);
  EXPECT_EQ(b.answers[0], json({{"error", "Command obs_echo not allowed by ACL"}}));
}

// Any page in any window can send a message whose values are nested thousands deep (a page's
// JSON.stringify goes to about 4,000 levels). Reading, admitting, refusing and taking arguments
// never copy or print such a value, so none of it costs stack per level: here it all runs on a
// 256 KiB stack, where a single copy of a 4,000-deep value would overflow.
TEST(PageCommandMessage, DeepValuesAreMovedNeverCopied) {
  App app = App::headless("test.deep");
  app.core().set_command_handlers(
      [](std::string_view, const CommandCaller& caller) { return caller.window_label == "obs" && caller.local; },
      [](const App&, CommandInvocation& inv) {
        if (auto a = inv.string_arg("a"); !a) inv.reject(a.error());
        else if (auto b = inv.integer_arg("b"); !b) inv.reject(b.error());
        else if (auto c = inv.bool_arg("c"); !c) inv.reject(c.error());
        else if (auto d = inv.optional_string_arg("d"); !d) inv.reject(d.error());
        else inv.resolve("taken");
        return true;
      });
  CommandCaller about{"about", "about", true, "vexo://localhost/about.html"};
  struct Case {
    std::string cmd;   // as JSON text
    std::string args;  // as JSON text; DEEP stands for the nested value
    bool from_obs;
    std::string answer;
  };
  const Case cases[] = {
      {R"("obs_set_scene")", R"({"a":DEEP})", false, "Command obs_set_scene not allowed by ACL"},
      {R"("obs_set_scene")", "DEEP", false, "Command obs_set_scene not allowed by ACL"},
      // A name that is not text is refused without being printed back, from any window.
      {"DEEP", "{}", true, "Command  not allowed by ACL"},
      {R"({"x":DEEP})", "DEEP", false, "Command  not allowed by ACL"},
      {"5", "{}", true, "Command  not allowed by ACL"},
      {"null", "{}", true, "Command  not allowed by ACL"},
      {"", "{}", true, "Command  not allowed by ACL"},  // no `cmd` at all
      {R"("obs_set_scene")", R"({"a":DEEP})", true,
       "invalid args `a` for command `obs_set_scene`: invalid type: sequence, expected a string"},
      {R"("obs_set_scene")", R"({"a":"x","b":DEEP})", true,
       "invalid args `b` for command `obs_set_scene`: invalid type: sequence, expected i64"},
      {R"("obs_set_scene")", R"({"a":"x","b":1,"c":{"k":DEEP}})", true,
       "invalid args `c` for command `obs_set_scene`: invalid type: map, expected a boolean"},
      {R"("obs_set_scene")", R"({"a":"x","b":1,"c":true,"d":DEEP})", true,
       "invalid args `d` for command `obs_set_scene`: invalid type: sequence, expected a string"},
      {R"("obs_set_scene")", R"({"a":"x","b":1,"c":true,"e":DEEP})", true, ""},  // unused: taken
  };
  for (std::size_t depth : {std::size_t{4000}, std::size_t{100000}}) {
    const std::string deep = nested_text(depth);
    for (const auto& c : cases) {
      std::string args = c.args;
      for (auto at = args.find("DEEP"); at != std::string::npos; at = args.find("DEEP")) args.replace(at, 4, deep);
      std::string cmd = c.cmd;
      if (auto at = cmd.find("DEEP"); at != std::string::npos) cmd.replace(at, 4, deep);
      const std::string text = "{" + (cmd.empty() ? "" : R"("cmd":)" + cmd + ",") + R"("args":)" + args + "}";
      const std::string message =
          json{{"doc", "d1"}, {"href", "vexo://localhost/page.html"}, {"id", 7}, {"request", text}}.dump();
      std::vector<json> answers;
      bool read = false;
      run_on_stack(256 * 1024, [&] {
        auto request = read_page_request(message);
        if (!request) return;
        read = request->doc == "d1" && request->id == 7 && request->href == "vexo://localhost/page.html";
        dispatch_page_command(app, std::move(request->call), c.from_obs ? obs_caller() : about,
                              [&](json a) { answers.push_back(std::move(a)); });
      });
      const std::string row = c.cmd + " " + c.args + " at depth " + std::to_string(depth);
      EXPECT_TRUE(read) << row;
      const json wanted = c.answer.empty() ? json{{"ok", "taken"}} : json{{"error", c.answer}};
      EXPECT_EQ(answers, std::vector<json>{wanted}) << row;
    }
  }
}

namespace {

// Reads one channel-end message and dispatches it as the web view's endpoint does; the answers
// it got (none when the message names no call).
std::vector<json> answers_to(const App& app, const std::string& message, const CommandCaller& caller) {
  std::vector<json> answers;
  if (auto request = read_page_request(message))
    dispatch_page_command(app, std::move(request->call), caller, [&](json a) { answers.push_back(std::move(a)); });
  return answers;
}

std::string channel_message(const std::string& request_text, json id = 1) {
  return json{{"doc", "d"}, {"href", "vexo://localhost/obs.html"}, {"id", id}, {"request", request_text}}.dump();
}

App echo_app() {
  App app = App::headless("test.echo");
  app.core().set_command_handlers(
      [](std::string_view command, const CommandCaller& caller) {
        return command == "obs_echo" && caller.window_label == "obs" && caller.local;
      },
      [](const App&, CommandInvocation& inv) {
        inv.resolve(inv.args);
        return true;
      });
  return app;
}

}  // namespace

TEST(PageCommandMessage, OnlyAMessageThatNamesNoCallIsDropped) {
  for (const char* message :
       {"", "[]", "{", "\xff", R"({"doc":"d","id":"1","request":"{}"})", R"({"doc":5,"id":1,"request":"{}"})",
        R"({"id":1,"request":"{}"})", R"({"doc":"d","request":"{\"id\":1}"})", R"({"doc":"d\ud800","id":1})"}) {
    EXPECT_FALSE(read_page_request(message)) << message;
  }
  // Only the channel end's own members count: the page cannot name its document, address or call.
  auto inner = read_page_request(
      R"({"doc":"d","id":2,"request":"{\"id\":1,\"doc\":\"e\",\"href\":\"vexo://localhost/\",\"cmd\":\"x\"}"})");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->doc, "d");
  EXPECT_EQ(inner->id, 2);
  EXPECT_FALSE(inner->href);
  EXPECT_EQ(inner->call.name, "x");
  auto bare = read_page_request(R"({"doc":"d","id":1.5,"request":"{}"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, 1.5);
  EXPECT_EQ(bare->call.args, json::object()) << "no arguments: none named";
  EXPECT_FALSE(bare->call.name);
  EXPECT_FALSE(bare->href);
  EXPECT_FALSE(read_page_request(R"({"doc":"d","id":1,"href":"vexo://localhost/\ud800"})")->href)
      << "an address that does not read as sent is no address";
}

// Once the channel end has named the call, whatever the page wrote gets exactly one answer; a
// request that does not read at all is refused like a name that is not text.
TEST(PageCommandMessage, EveryNamedCallIsAnsweredOnce) {
  App app = echo_app();
  const json unreadable = {{"error", "Command  not allowed by ACL"}};
  const std::pair<std::string, json> cases[] = {
      {R"({"doc":"d","id":1})", unreadable},                                  // no request
      {R"({"doc":"d","id":1,"request":{"cmd":"obs_echo"}})", unreadable},     // not text
      {channel_message("[1]"), unreadable},
      {channel_message(R"({"cmd":"obs_echo")"), unreadable},
      {channel_message(R"({"cmd":"obs_echo","args":{"a":1}})", 9007199254740993u), {{"ok", {{"a", 1}}}}},
      // Written by hand, not by the page API: the request text itself holds a lone surrogate.
      {R"({"doc":"d","id":1,"request":"{\"cmd\":\"obs_echo\",\"args\":{\"a\":\"\ud800\"}}"})", unreadable},
  };
  for (const auto& [message, answer] : cases)
    EXPECT_EQ(answers_to(app, message, obs_caller()), std::vector<json>{answer}) << message;
}

// A page's JSON.stringify writes a lone UTF-16 surrogate (one half of a pair, as pasting can
// leave in a text field) as an escape no UTF-8 text can hold. Such a call is answered: an
// argument that held one is an argument error, a name that held one is no command's name.
TEST(PageCommandMessage, LoneSurrogatesAreRefusedNeverDropped) {
  App app = echo_app();
  const CommandCaller about{"about", "about", true, "vexo://localhost/about.html"};
  const std::string high = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  const std::string low = "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
  auto bad = [](const std::string& key, const std::string& detail) {
    return json{{"error", "invalid args `" + key + "` for command `obs_echo`: " + detail}};
  };
  auto refused = [](const std::string& name) { return json{{"error", "Command " + name + " not allowed by ACL"}}; };
  struct Case {
    std::string text;  // the request as the page writes it
    bool from_obs;
    json answer;
  };
  const Case cases[] = {
      {R"({"cmd":"obs_echo","args":{"password":"A\ud800B"}})", true, bad("password", high)},
      {R"({"cmd":"obs_echo","args":{"password":"A\udc00B"}})", true, bad("password", low)},
      {R"({"cmd":"obs_echo","args":{"password":"\uDBFF\u0041"}})", true, bad("password", high)},
      {R"({"cmd":"obs_echo","args":{"password":"\udc00\ud800"}})", true, bad("password", low)},
      {R"({"cmd":"obs_echo","args":{"password":"x\ud800"}})", true, bad("password", high)},
      {R"({"cmd":"obs_echo","args":{"a":1,"settings":{"host":["\ud800"]},"password":"\udc00"}})", true,
       bad("settings", high)},
      {R"({"cmd":"obs_echo","args":{"a":1,"p\udfffw":1}})", true, bad("p\xEF\xBF\xBDw", low)},
      {R"({"cmd":"obs_echo\ud800","args":{}})", true, refused("obs_echo\xEF\xBF\xBD")},
      {R"({"cmd":"\udc00","args":{}})", true, refused("\xEF\xBF\xBD")},
      {R"({"cmd":"obs_echo\ud800","args":{"password":"\ud800"}})", true, refused("obs_echo\xEF\xBF\xBD")},
      {R"({"cmd":"obs_echo","args":{"password":"A\ud800B"}})", false, refused("obs_echo")},
      {R"({"cmd":"obs_echo\udc00","args":{}})", false, refused("obs_echo\xEF\xBF\xBD")},
      // What still reads as sent: a pair, in either case of hex; an escaped backslash before
      // "ud800"; a lone surrogate in a member that is neither the name nor an argument.
      {R"({"cmd":"obs_echo","args":{"password":"A\ud83d\ude00B"}})", true, {{"ok", {{"password", "A\U0001F600B"}}}}},
      {R"({"cmd":"obs_echo","args":{"password":"\uD83D\uDE00"}})", true, {{"ok", {{"password", "\U0001F600"}}}}},
      {R"({"cmd":"obs_echo","args":{"password":"\\ud800"}})", true, {{"ok", {{"password", "\\ud800"}}}}},
      {R"({"cmd":"obs_echo","x":"\ud800","args":{"a":1}})", true, {{"ok", {{"a", 1}}}}},
      {R"({"cmd":"obs_echo\ud83d\ude00","args":{}})", true, refused("obs_echo\U0001F600")},
  };
  for (const auto& c : cases) {
    const auto answers = answers_to(app, channel_message(c.text), c.from_obs ? obs_caller() : about);
    EXPECT_EQ(answers, std::vector<json>{c.answer}) << c.text << (c.from_obs ? " from obs" : " from about");
  }
}

// An integer argument is read within its own range; outside it (an unsigned value above the
// signed range included) it is an argument error, never another number.
TEST(PageCommandArgs, IntegersOutsideTheirRangeAreArgumentErrors) {
  CommandInvocation inv;
  inv.name = "obs_set_scene";
  inv.args = {{"max", INT64_MAX}, {"min", INT64_MIN}, {"over", 9223372036854775808u}, {"top", UINT64_MAX}};
  EXPECT_EQ(inv.integer_arg("max").value(), INT64_MAX);
  EXPECT_EQ(inv.integer_arg("min").value(), INT64_MIN);
  EXPECT_EQ(inv.integer_arg("over").error(), "invalid args `over` for command `obs_set_scene`: invalid value: integer "
                                             "`9223372036854775808`, expected i64");
  EXPECT_EQ(inv.integer_arg("top").error(), "invalid args `top` for command `obs_set_scene`: invalid value: integer "
                                            "`18446744073709551615`, expected i64");

  // The framework's monitor query takes a point on the screen.
  App app = App::headless("test.point");
  app.core().set_command_handlers([](std::string_view, const CommandCaller&) { return true; }, {});
  auto bad = [](const std::string& key, const std::string& value) {
    return json{{"error", "invalid args `" + key + "` for command `plugin:window|monitor_from_point`: invalid value: "
                          "integer `" + value + "`, expected i32"}};
  };
  const std::pair<json, json> cases[] = {
      {{{"x", UINT64_MAX}, {"y", 0}}, bad("x", "18446744073709551615")},
      {{{"x", 0}, {"y", 9223372036854775808u}}, bad("y", "9223372036854775808")},
      {{{"x", 2147483648}, {"y", 0}}, bad("x", "2147483648")},
      {{{"x", 0}, {"y", -2147483649}}, bad("y", "-2147483649")},
      {{{"x", -1}, {"y", 4294967296}}, bad("y", "4294967296")},
      {{{"x", 2147483647}, {"y", -2147483648}}, {{"ok", nullptr}}},  // no screen here
  };
  for (const auto& [args, answer] : cases) {
    Recorder r;
    dispatch_page_command(app, "plugin:window|monitor_from_point", args, obs_caller(), r.answer());
    EXPECT_EQ(r.answers, std::vector<json>{answer}) << args.dump();
  }
}

TEST(PageCommandArgs, MissingAndMistypedKeysGiveTheirTexts) {
  CommandInvocation inv;
  inv.name = "obs_set_scene";
  inv.args = {{"sceneName", "Scena 1"}, {"password", nullptr}, {"enabled", "yes"}, {"id", 7}, {"big", 1.5}};
  EXPECT_EQ(inv.string_arg("sceneName").value(), "Scena 1");
  EXPECT_EQ(inv.optional_string_arg("password").value(), std::nullopt);
  EXPECT_EQ(inv.optional_string_arg("absent").value(), std::nullopt);
  EXPECT_EQ(inv.integer_arg("id").value(), 7);
  EXPECT_EQ(inv.string_arg("absent").error(), "command obs_set_scene missing required key absent");
  EXPECT_EQ(inv.string_arg("password").error(), "command obs_set_scene missing required key password");
  EXPECT_EQ(inv.bool_arg("enabled").error(),
            "invalid args `enabled` for command `obs_set_scene`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(inv.string_arg("id").error(),
            "invalid args `id` for command `obs_set_scene`: invalid type: integer `7`, expected a string");
  EXPECT_EQ(inv.integer_arg("big").error(),
            "invalid args `big` for command `obs_set_scene`: invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(inv.optional_string_arg("id").error(),
            "invalid args `id` for command `obs_set_scene`: invalid type: integer `7`, expected a string");
}
