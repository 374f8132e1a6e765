/*
 * Checks the permission data that decides which commands a page may call. compiled_manifests()
 * yields the manifests keyed by name. resolve_commands() combines capabilities with those
 * manifests into a table that maps each command name to its allowed and denied grants, and it
 * fails on a bad window pattern or an unknown permission reference. PermissionAuthority wraps the
 * manifests and a table, and admits() answers for a command, a window label, a web-view label and
 * a caller context. The tests pin down manifest order and contents, the exact granted names, how
 * grants from several capabilities coexist, shell-style label patterns, and the failures that stop
 * a build.
 */
#include "context/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vexo::context {
namespace {

// The names a page may call, written out independently of how the table is resolved.
std::vector<std::string> expected_command_names() {
  // These ten bare names are the application's own commands; their order here does not matter
  // because the whole list is sorted before it is returned.
  std::vector<std::string> names = {"obs_forget_password", "obs_get_settings", "obs_get_snapshot",
                                    "obs_save_settings", "obs_set_input_mute", "obs_set_scene",
                                    "obs_set_scene_item_enabled", "obs_test_connection", "obs_toggle_record",
                                    "obs_toggle_stream"};
  // Framework commands take the form "plugin:<area>|<command>", so add("path", {"join"}) appends
  // "plugin:path|join".
  auto add = [&](const std::string& area, std::vector<std::string> cmds) {
    for (const auto& c : cmds) names.push_back("plugin:" + area + "|" + c);
  };
  add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
              "supports_multiple_windows", "version", "framework_version"});
  add("event", {"emit", "emit_to", "listen", "unlisten"});
  add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  add("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
               "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
               "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
               "set_text", "text"});
  add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  add("resources", {"close"});
  add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
               "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
               "set_visible"});
  add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  add("window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                 "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                 "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                 "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                 "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                 "title"});
  // The table is read back in key order, so sorting makes the two lists directly comparable. The
  // total is 10 application names plus 8+4+5+22+8+1+12+4+28 framework names, which gives 102.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Manifests, FifteenInOrderAndTheApplicationManifestInFull) {
  // The keys must come back in sorted order; for example, "core" precedes "core:app" because it is
  // a prefix of it.
  const auto manifests = compiled_manifests();
  std::vector<std::string> keys;
  for (const auto& [key, m] : manifests.entries()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"application", "autostart", "core", "core:app", "core:event",
                                            "core:image", "core:menu", "core:path", "core:resources", "core:tray",
                                            "core:webview", "core:window", "opener", "process", "updater"}));

  const PermissionManifest* app = manifests.find("application");
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->default_set) << "OBS commands are granted only by naming them";
  EXPECT_TRUE(app->sets.empty());
  // 21 is one "obs-control" entry plus an allow- and a deny- entry for each of the ten commands,
  // that is 1 + 2×10.
  ASSERT_EQ(app->permissions.size(), 21u);
  const PermissionEntry* control = app->permission("obs-control");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->allowed_commands,
            (std::vector<std::string>{"obs_get_settings", "obs_save_settings", "obs_forget_password",
                                      "obs_test_connection", "obs_get_snapshot", "obs_set_scene",
                                      "obs_set_scene_item_enabled", "obs_set_input_mute", "obs_toggle_stream",
                                      "obs_toggle_record"}));
  EXPECT_TRUE(control->denied_commands.empty());
  for (const auto& [id, entry] : app->permissions) {
    EXPECT_EQ(entry.identifier, id);
    // No application permission carries a scope, a platform list or a version.
    EXPECT_FALSE(entry.allowed_scope || entry.denied_scope || entry.platforms || entry.version) << id;
    for (const auto& c : entry.allowed_commands) EXPECT_FALSE(c.starts_with("plugin:")) << id;
    if (id == "obs-control") continue;
    // allow-x / deny-x name exactly the one command x (hyphens back to underscores).
    std::string command = id.substr(id.find('-') + 1);
    std::replace(command.begin(), command.end(), '-', '_');
    if (id.starts_with("allow-")) {
      EXPECT_EQ(entry.allowed_commands, std::vector<std::string>{command}) << id;
      EXPECT_TRUE(entry.denied_commands.empty()) << id;
    } else {
      // Any identifier other than obs-control that does not start with "allow-" must be a "deny-"
      // one.
      ASSERT_TRUE(id.starts_with("deny-")) << id;
      EXPECT_EQ(entry.denied_commands, std::vector<std::string>{command}) << id;
      EXPECT_TRUE(entry.allowed_commands.empty()) << id;
    }
  }
  EXPECT_TRUE(app->permission("allow-obs-forget-password"));
  EXPECT_TRUE(app->permission("deny-obs-set-scene-item-enabled"));

  // No description anywhere; the framework core's default set unites its nine areas.
  for (const auto& [key, m] : manifests.entries()) {
    // Only manifests that have a default set are checked here.
    if (m.default_set) {
      EXPECT_TRUE(m.default_set->description.empty()) << key;
    }
  }
  // The expected list of the nine area defaults is not alphabetical, so this comparison also fixes
  // the order in which they are listed.
  EXPECT_EQ(manifests.find("core")->default_set->permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

// Checks every name in the compiled authority's table. Each one has exactly one grant: a local
// caller context, the single window pattern "obs", no web views and no scope.
TEST(ResolvedTable, HoldsExactlyTheGrantedNamesEachForTheLocalObsWindow) {
  const auto authority = compiled_permission_authority();
  const auto& table = authority.table();
  std::vector<std::string> names;
  for (const auto& [name, grants] : table.allowed) {
    names.push_back(name);
    ASSERT_EQ(grants.size(), 1u) << name;
    const CommandGrant& g = grants.front();
    EXPECT_EQ(g.context.kind, CallerContext::Kind::Local) << name;
    ASSERT_EQ(g.windows.size(), 1u);
    EXPECT_EQ(g.windows.front().text(), "obs");
    EXPECT_TRUE(g.webviews.empty());
    EXPECT_FALSE(g.scope_id);
  }
  // 102 = 10 application names + 92 framework names, matching expected_command_names().
  EXPECT_EQ(names.size(), 102u);
  EXPECT_EQ(names, expected_command_names());
  // The compiled table has no denials and no scopes of either kind.
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.component_scopes.empty());
  EXPECT_TRUE(table.has_app_manifest);
}

// The table maps a name to every grant that names it: a second capability's grant stands beside
// the first, for allowed and for denied names alike.
TEST(ResolvedTable, EachCapabilityKeepsItsOwnGrantOfASharedName) {
  const auto manifests = compiled_manifests();
  // Builds a one-window capability whose identifier is "<window>-extra". The identifier only shows
  // up in failure messages.
  auto cap = [](std::string window, std::vector<std::string> permissions) {
    Capability c;
    c.identifier = window + "-extra";
    c.windows = {std::move(window)};
    c.permissions = std::move(permissions);
    return c;
  };
  struct Case {
    std::vector<Capability> capabilities;
    std::string command;
    std::vector<std::string> allowed;   // window pattern of each allowed grant, in order
    std::vector<std::string> denied;    // the same for denied grants
    std::set<std::string> admitted;     // windows whose local pages may call the command
  };
  // Swapping the first two capabilities swaps the order of the allowed grants, so grants keep the
  // order of the capabilities that produced them.
  const Case cases[] = {
      {{obs_window_capability(), cap("about", {"allow-obs-get-settings"})},
       "obs_get_settings", {"obs", "about"}, {}, {"obs", "about"}},
      {{cap("about", {"allow-obs-get-settings"}), obs_window_capability()},
       "obs_get_settings", {"about", "obs"}, {}, {"obs", "about"}},
      {{obs_window_capability(), cap("about", {"allow-obs-get-settings"})},
       "obs_set_scene", {"obs"}, {}, {"obs"}},
      {{obs_window_capability(), cap("multi-chat", {"core:window:allow-title"})},
       "plugin:window|title", {"obs", "multi-chat"}, {}, {"obs", "multi-chat"}},
      // One capability that reaches a name through two of its permissions grants it once.
      {{cap("obs", {"obs-control", "allow-obs-set-scene"})}, "obs_set_scene", {"obs"}, {}, {"obs"}},
      {{cap("about", {"deny-obs-set-scene"}), cap("main", {"deny-obs-set-scene"})},
       "obs_set_scene", {}, {"about", "main"}, {}},
      // A denial from another capability takes its own window away and nobody else's.
      {{obs_window_capability(), cap("about", {"allow-obs-set-scene"}), cap("obs", {"deny-obs-set-scene"})},
       "obs_set_scene", {"obs", "about"}, {"obs"}, {"about"}},
  };
  // Flattens the window patterns of every grant stored under the command, in stored order. The
  // result is empty when the command is absent from the map.
  auto windows_of = [](const auto& map, const std::string& command) {
    std::vector<std::string> out;
    if (auto it = map.find(command); it != map.end())
      for (const auto& grant : it->second)
        for (const auto& w : grant.windows) out.push_back(w.text());
    return out;
  };
  for (const auto& c : cases) {
    // The failure label is the command followed by the identifiers of the case's capabilities.
    std::string row = c.command;
    for (const auto& capability : c.capabilities) row += " " + capability.identifier;
    auto table = resolve_commands(c.capabilities, manifests);
    ASSERT_TRUE(table) << row;
    EXPECT_EQ(windows_of(table->allowed, c.command), c.allowed) << row;
    EXPECT_EQ(windows_of(table->denied, c.command), c.denied) << row;
    // Each window label is passed as both the window and the web-view label, always with a local
    // caller. In the last case "obs" is allowed by two capabilities and denied by a third, and
    // only "about" is admitted, because a denial for a window blocks it even when another grant
    // allows the command.
    const PermissionAuthority authority(compiled_manifests(), std::move(*table));
    for (std::string window : {"obs", "about", "main", "multi-chat"})
      EXPECT_EQ(authority.admits(c.command, window, window, CallerContext::local()), c.admitted.contains(window))
          << row << " from " << window;
  }
}

TEST(Admission, OnlyTheLocalObsWindowGetsItsCommands) {
  const auto authority = compiled_permission_authority();
  // This list is the subset of the commands below that the compiled table grants. Every other
  // command is expected to be refused everywhere.
  const std::set<std::string> granted = {"obs_get_settings", "obs_toggle_stream", "plugin:window|title",
                                         "plugin:app|version"};
  const std::vector<std::string> commands = {
      "obs_get_settings", "obs_toggle_stream", "plugin:window|title", "plugin:app|version",
      // not in the table: unknown, case or suffix variants, changing commands, component commands
      "obs_missing", "OBS_GET_SETTINGS", "obs_get_settingsx", "plugin:window|set_title", "plugin:window|close",
      "plugin:updater|check", "plugin:opener|open_url", "plugin:process|restart", "plugin:autostart|enable", ""};
  const std::vector<std::string> windows = {"obs", "obs-2", "OBS", "xobs", "main", "about", "multi-chat",
                                            "multi-chat-overlay", ""};
  const CallerContext local = CallerContext::local();
  const CallerContext remote = CallerContext::remote("https://panel.vexo.test/login");
  for (const auto& window : windows)
    for (const auto& command : commands)
      for (const auto* caller : {&local, &remote}) {
        // All three conditions must hold. Patterns are exact and case-sensitive, so "obs-2", "OBS"
        // and "xobs" fail; remote callers fail because every grant is local; and
        // "OBS_GET_SETTINGS" or "obs_get_settingsx" fail because they are not in the table.
        bool expected = window == "obs" && caller == &local && granted.contains(command);
        EXPECT_EQ(authority.admits(command, window, window, *caller), expected)
            << command << " from " << window << (caller == &local ? " (local)" : " (remote)");
      }
  // The web-view label alone grants nothing: no grant names web views.
  EXPECT_FALSE(authority.admits("obs_get_settings", "main", "obs", local));
}

// compile() returns nothing for a malformed pattern, and matches() tests the whole label. In these
// patterns '*' matches any run, including an empty one; '?' matches exactly one character; "[a-c]"
// is a range; "[!a]" negates; and a ']' placed first in a class is literal.
TEST(LabelPattern, ShellWildcards) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"obs", "obs", true},       {"obs", "obs-2", false},   {"obs", "OBS", false},  {"obs", "", false},
      {"obs*", "obs-2", true},    {"obs*", "obs", true},     {"o?s", "obs", true},   {"o?s", "os", false},
      {"*-chat", "multi-chat", true}, {"[a-c]x", "bx", true}, {"[a-c]x", "dx", false}, {"[!a]x", "ax", false},
      {"[!a]x", "bx", true},      {"[]]", "]", true},        {"*", "", true},
  };
  for (const auto& c : cases) {
    auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " ~ " << c.label;
  }
  // An unclosed class and a reversed range such as "z-a" both fail to compile.
  EXPECT_FALSE(LabelPattern::compile("obs[ab"));
  EXPECT_FALSE(LabelPattern::compile("[z-a]"));
}

// Any one fault makes resolve_commands() return nothing rather than a partial table. The faults
// are an unparsable window pattern, a reference to a manifest that is not among the fifteen keys,
// and a permission name the application manifest lacks.
TEST(ResolvedTable, ABadPatternOrReferenceStopsTheBuild) {
  const auto manifests = compiled_manifests();
  Capability bad_window = obs_window_capability();
  bad_window.windows = {"obs["};
  EXPECT_FALSE(resolve_commands({bad_window}, manifests));
  Capability bad_ref = obs_window_capability();
  bad_ref.permissions.push_back("core:nothing:default");
  EXPECT_FALSE(resolve_commands({bad_ref}, manifests));
  Capability no_perm = obs_window_capability();
  no_perm.permissions = {"obs-everything"};
  EXPECT_FALSE(resolve_commands({no_perm}, manifests));
}

}  // namespace
}  // namespace vexo::context
