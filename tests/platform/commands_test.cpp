#include "platform/commands.hpp"

#include <gtest/gtest.h>

#include <cstddef>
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
      const std::string text = R"({"id":7,)" + (cmd.empty() ? "" : R"("cmd":)" + cmd + ",") + R"("args":)" + args + "}";
      const std::string message = json{{"doc", "d1"}, {"href", "vexo://localhost/page.html"}, {"request", text}}.dump();
      std::vector<json> answers;
      bool read = false;
      run_on_stack(256 * 1024, [&] {
        auto request = read_page_request(message);
        if (!request) return;
        read = request->doc == "d1" && request->id == 7 && request->href == "vexo://localhost/page.html";
        dispatch_page_command(app, std::move(request->name), std::move(request->args),
                              c.from_obs ? obs_caller() : about, [&](json a) { answers.push_back(std::move(a)); });
      });
      const std::string row = c.cmd + " " + c.args + " at depth " + std::to_string(depth);
      EXPECT_TRUE(read) << row;
      const json wanted = c.answer.empty() ? json{{"ok", "taken"}} : json{{"error", c.answer}};
      EXPECT_EQ(answers, std::vector<json>{wanted}) << row;
    }
  }
}

TEST(PageCommandMessage, WhatIsNoRequestIsDropped) {
  for (const char* message :
       {"", "[]", "{", "\xff", R"({"doc":"d","request":"{\"id\":\"1\"}"})", R"({"doc":5,"request":"{\"id\":1}"})",
        R"({"request":"{\"id\":1}"})", R"({"doc":"d"})", R"({"doc":"d","request":{"id":1}})",
        R"({"doc":"d","request":"[1]"})", R"({"doc":"d","request":"{\"id\":1"})",
        R"({"doc":"d","id":1,"request":"{}"})"}) {
    EXPECT_FALSE(read_page_request(message)) << message;
  }
  // Only the channel end's own members count: the page cannot name its document or address.
  auto inner = read_page_request(R"({"doc":"d","request":"{\"id\":1,\"doc\":\"e\",\"href\":\"vexo://localhost/\"}"})");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->doc, "d");
  EXPECT_FALSE(inner->href);
  auto bare = read_page_request(R"({"doc":"d","request":"{\"id\":1.5}"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, json::object()) << "no arguments: none named";
  EXPECT_FALSE(bare->name);
  EXPECT_FALSE(bare->href);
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
