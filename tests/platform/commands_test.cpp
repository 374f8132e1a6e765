#include "platform/commands.hpp"

#include <gtest/gtest.h>

#include "platform/app.hpp"
#include "platform/app_core.hpp"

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
