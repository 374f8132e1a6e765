/*
 * Holds the command-permission model and its built-in data. compiled_manifests gives each key a
 * manifest of allow and deny entries, plus an optional default set that names entries by
 * reference. resolve_commands walks each capability's references through those manifests. The
 * result is a table from full command name to the grants that allow or deny it, and each grant
 * carries compiled window and webview label patterns and a caller context.
 * PermissionAuthority::admits answers per call from that table, and a matching deny overrides any
 * allow. compiled_permission_authority runs the whole chain once for the OBS window's capability.
 */
#include "context/permissions.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

namespace vexo::context {
namespace {

PermissionEntry allowing(std::string id, std::vector<std::string> commands) {
  PermissionEntry e;
  e.identifier = std::move(id);
  e.allowed_commands = std::move(commands);
  return e;
}

PermissionEntry denying(std::string id, std::string command) {
  PermissionEntry e;
  e.identifier = std::move(id);
  e.denied_commands = {std::move(command)};
  return e;
}

// Adds allow-x and deny-x for one command x.
void add_allow_and_deny(PermissionManifest& m, std::string_view command);

// Identifiers use hyphens while command names keep underscores: "is_enabled" gives
// "allow-is-enabled" for the command "is_enabled".
std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// A manifest whose every command has an allow and a deny permission; the default set allows
// `defaults` (plus `extra_defaults`, identifiers of extra permissions).
PermissionManifest command_manifest(std::string prefix, std::initializer_list<std::string_view> commands,
                                    std::initializer_list<std::string_view> defaults,
                                    std::vector<PermissionEntry> extra = {},
                                    std::vector<std::string> extra_defaults = {}) {
  PermissionManifest m;
  m.command_prefix = std::move(prefix);
  for (auto command : commands) add_allow_and_deny(m, command);
  // Extra entries go in after the generated allow and deny entries, keyed by their own identifier.
  for (auto& entry : extra) m.permissions.emplace(entry.identifier, std::move(entry));
  DefaultPermissionSet set;
  set.identifier = "default";
  // Default-set members are bare identifiers, which resolve_commands looks up in this same
  // manifest.
  for (auto command : defaults) set.permissions.push_back("allow-" + hyphenated(command));
  for (auto& id : extra_defaults) set.permissions.push_back(std::move(id));
  m.default_set = std::move(set);
  return m;
}

void add_allow_and_deny(PermissionManifest& m, std::string_view command) {
  std::string id = hyphenated(command);
  m.permissions.emplace("allow-" + id, allowing("allow-" + id, {std::string(command)}));
  m.permissions.emplace("deny-" + id, denying("deny-" + id, std::string(command)));
}

// A core area: the framework offers exactly its default commands.
PermissionManifest core_area(std::string_view area, std::initializer_list<std::string_view> commands) {
  // The prefix makes full names like "plugin:event|emit". Passing `commands` twice means the
  // default set allows every command of the area.
  return command_manifest("plugin:" + std::string(area) + "|", commands, commands);
}

bool same_context(const CommandGrant& grant, const CallerContext& caller) {
  if (grant.context.kind != caller.kind) return false;
  // Local callers need no further match. A remote caller also needs the grant's pattern to match
  // its URL, and a grant without a pattern admits no remote caller.
  if (caller.kind == CallerContext::Kind::Local) return true;
  return grant.remote_pattern && grant.remote_pattern->matches(caller.pattern_or_url);
}

bool grant_matches(const CommandGrant& grant, std::string_view window, std::string_view webview,
                   const CallerContext& caller) {
  // Either the window label or the webview label is enough. The caller context must match as well.
  bool label = std::any_of(grant.windows.begin(), grant.windows.end(),
                           [&](const LabelPattern& p) { return p.matches(window); }) ||
               std::any_of(grant.webviews.begin(), grant.webviews.end(),
                           [&](const LabelPattern& p) { return p.matches(webview); });
  return label && same_context(grant, caller);
}

}  // namespace

// ---- manifests --------------------------------------------------------------------------------

const PermissionEntry* PermissionManifest::permission(std::string_view identifier) const {
  auto it = permissions.find(identifier);
  return it == permissions.end() ? nullptr : &it->second;
}

void ManifestMap::insert(std::string key, PermissionManifest manifest) {
  entries_.emplace_back(std::move(key), std::move(manifest));
}

const PermissionManifest* ManifestMap::find(std::string_view key) const {
  // A linear scan; with duplicate keys the first inserted wins.
  for (const auto& [k, m] : entries_)
    if (k == key) return &m;
  return nullptr;
}

ManifestMap compiled_manifests() {
  ManifestMap map;

  // The program's own: an allow and a deny permission per OBS command and `obs-control` with
  // all ten; no default set, so nothing is granted without the capability naming it.
  PermissionManifest app;
  // Only allow and deny entries for each command plus "obs-control". With no default set, a bare
  // "default" reference to this manifest is an error in resolve_commands.
  for (auto command : kObsCommandNames) add_allow_and_deny(app, command);
  std::vector<std::string> all(std::begin(kObsCommandNames), std::end(kObsCommandNames));
  app.permissions.emplace("obs-control", allowing("obs-control", std::move(all)));
  map.insert(std::string(kApplicationManifestKey), std::move(app));

  map.insert("autostart", command_manifest("plugin:autostart|", {"disable", "enable", "is_enabled"},
                                           {"disable", "enable", "is_enabled"}));

  PermissionManifest core;
  // This manifest has no entries of its own, only a default set. "core:default" thus expands into
  // each area's default, split at the last colon into key and identifier.
  core.default_set = DefaultPermissionSet{};
  core.default_set->permissions = {"core:path:default",    "core:event:default", "core:window:default",
                                   "core:webview:default", "core:app:default",   "core:image:default",
                                   "core:resources:default", "core:menu:default", "core:tray:default"};
  map.insert("core", std::move(core));

  map.insert("core:app", core_area("app", {"bundle_type", "framework_version", "identifier", "name",
                                           "register_listener", "remove_listener", "supports_multiple_windows",
                                           "version"}));
  map.insert("core:event", core_area("event", {"emit", "emit_to", "listen", "unlisten"}));
  map.insert("core:image", core_area("image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  map.insert("core:menu",
             core_area("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                                "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                                "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                                "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                                "set_text", "text"}));
  map.insert("core:path", core_area("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                                             "resolve", "resolve_directory"}));
  map.insert("core:resources", core_area("resources", {"close"}));
  map.insert("core:tray",
             core_area("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  map.insert("core:webview", core_area("webview", {"get_all_webviews", "internal_toggle_devtools",
                                                   "webview_position", "webview_size"}));
  map.insert("core:window",
             core_area("window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                                  "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                                  "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                                  "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                                  "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                                  "outer_position", "outer_size", "primary_monitor", "scale_factor",
                                  "scene_identifier", "theme", "title"}));

  PermissionEntry default_urls;
  default_urls.identifier = "allow-default-urls";
  // An entry with a URL scope but no commands. It joins the default set through extra_defaults,
  // while open_path stays outside the defaults.
  default_urls.allowed_scope = std::vector<nlohmann::json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}},
                                                            {{"url", "http://*"}}, {{"url", "https://*"}}};
  map.insert("opener", command_manifest("plugin:opener|", {"open_path", "open_url", "reveal_item_in_dir"},
                                        {"open_url", "reveal_item_in_dir"},
                                        {default_urls},
                                        {"allow-default-urls"}));
  map.insert("process", command_manifest("plugin:process|", {"exit", "restart"}, {"exit", "restart"}));
  map.insert("updater", command_manifest("plugin:updater|", {"check", "download", "download_and_install", "install"},
                                         {"check", "download", "download_and_install", "install"}));
  return map;
}

// ---- label patterns ---------------------------------------------------------------------------

std::expected<LabelPattern, std::string> LabelPattern::compile(std::string_view text) {
  LabelPattern p;
  p.text_ = std::string(text);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '*') {
      // A "*" matches any run of characters, including an empty one, and "?" matches exactly one
      // character.
      p.tokens_.push_back(Token{Token::AnyRun, 0, false, {}});
    } else if (c == '?') {
      p.tokens_.push_back(Token{Token::AnyOne, 0, false, {}});
    } else if (c == '[') {
      Token t;
      t.kind = Token::Class;
      size_t j = i + 1;
      // A leading "!" negates the class, so "[!a-c]" matches any one character outside a to c.
      if (j < text.size() && text[j] == '!') {
        t.negated = true;
        ++j;
      }
      bool first = true;
      // The first member may be "]" itself: "[]x]" holds "]" and "x".
      for (; j < text.size() && (text[j] != ']' || first); ++j) {
        first = false;
        unsigned char lo = static_cast<unsigned char>(text[j]), hi = lo;
        // A "-" forms a range only when it is not followed by the closing "]". In "[a-]", the "-"
        // is a literal member.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          hi = static_cast<unsigned char>(text[j + 2]);
          j += 2;
        }
        // A reversed range such as "[z-a]" is rejected rather than matching nothing.
        if (lo > hi) return std::unexpected("invalid range in pattern `" + p.text_ + "`");
        t.ranges.emplace_back(lo, hi);
      }
      if (j >= text.size()) return std::unexpected("unclosed character class in pattern `" + p.text_ + "`");
      p.tokens_.push_back(std::move(t));
      // j is at the closing "]", so the outer loop's ++i resumes after the class.
      i = j;
    } else {
      p.tokens_.push_back(Token{Token::Literal, c, false, {}});
    }
  }
  return p;
}

bool LabelPattern::matches(std::string_view label) const { return match_from(0, label); }

bool LabelPattern::match_from(size_t token, std::string_view rest) const {
  for (; token < tokens_.size(); ++token) {
    const Token& t = tokens_[token];
    switch (t.kind) {
      case Token::AnyRun:
        // Backtracks by trying every possible length for the run. Matching "main-*" against
        // "main-2" fails with skip 0 and succeeds with skip 1.
        for (size_t skip = 0; skip <= rest.size(); ++skip)
          if (match_from(token + 1, rest.substr(skip))) return true;
        return false;
      case Token::AnyOne:
        if (rest.empty()) return false;
        break;
      case Token::Literal:
        if (rest.empty() || rest.front() != t.literal) return false;
        break;
      case Token::Class: {
        if (rest.empty()) return false;
        auto c = static_cast<unsigned char>(rest.front());
        bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                              [c](const auto& r) { return c >= r.first && c <= r.second; });
        if (in == t.negated) return false;
        break;
      }
    }
    // Literal, "?" and class tokens each consume exactly one character.
    rest.remove_prefix(1);
  }
  // The whole label must be consumed, so "main" does not match "main-2".
  return rest.empty();
}

// ---- capability and resolution ----------------------------------------------------------------

Capability obs_window_capability() {
  Capability cap;
  cap.identifier = "obs-window";
  cap.windows = {std::string(kObsWindowLabel)};
  cap.local = true;
  // "obs-control" has no colon and resolves in the application manifest. "core:default" expands
  // through the core manifest's default set.
  cap.permissions = {"obs-control", "core:default"};
  return cap;
}

std::expected<ResolvedCommandTable, std::string> resolve_commands(const std::vector<Capability>& capabilities,
                                                                  const ManifestMap& manifests) {
  ResolvedCommandTable table;
  // Read by admits to decide whether commands outside "plugin:" are checked at all.
  table.has_app_manifest = manifests.find(kApplicationManifestKey) != nullptr;

  for (const auto& cap : capabilities) {
    CommandGrant grant;
    // Non-local capabilities get a remote context with an empty pattern text and no compiled
    // remote pattern.
    grant.context = cap.local ? CallerContext::local() : CallerContext::remote("");
    for (const auto& w : cap.windows) {
      auto p = LabelPattern::compile(w);
      if (!p) return std::unexpected(p.error());
      grant.windows.push_back(std::move(*p));
    }
    for (const auto& w : cap.webviews) {
      auto p = LabelPattern::compile(w);
      if (!p) return std::unexpected(p.error());
      grant.webviews.push_back(std::move(*p));
    }

    // These sets are per capability. One capability adds at most one grant per command, but grants
    // from several capabilities for the same command are kept side by side.
    std::set<std::string, std::less<>> allowed_here, denied_here;
    // Walks a reference: "{identifier}" in the program's manifest, "{key}:{identifier}"
    // elsewhere; "default" names a manifest's default set.
    std::string error;
    std::function<void(std::string_view, std::string_view, int)> walk = [&](std::string_view key,
                                                                           std::string_view id, int depth) {
      const PermissionManifest* m = manifests.find(key);
      // Recursion is capped at depth 8, so default sets that refer to each other end with this
      // error instead of recursing forever.
      if (!m || depth > 8) {
        error = "unknown permission manifest `" + std::string(key) + "`";
        return;
      }
      if (id == "default") {
        if (!m->default_set) {
          error = "manifest `" + std::string(key) + "` has no default set";
          return;
        }
        for (const auto& member : m->default_set->permissions) {
          // The split is at the last colon: "core:path:default" gives key "core:path" and
          // identifier "default".
          auto colon = member.rfind(':');
          if (colon == std::string::npos)
            walk(key, member, depth + 1);
          else
            walk(std::string_view(member).substr(0, colon), std::string_view(member).substr(colon + 1), depth + 1);
        }
        return;
      }
      const PermissionEntry* entry = m->permission(id);
      if (!entry) {
        error = "unknown permission `" + std::string(key) + ":" + std::string(id) + "`";
        return;
      }
      // A capability that reaches a name twice adds its grant once; grants of other
      // capabilities for that name stay beside it.
      for (const auto& c : entry->allowed_commands) {
        // The full command name is the manifest's prefix plus the command, for example
        // "plugin:path|join".
        std::string name = m->command_prefix + c;
        if (allowed_here.insert(name).second) table.allowed[std::move(name)].push_back(grant);
      }
      for (const auto& c : entry->denied_commands) {
        std::string name = m->command_prefix + c;
        if (denied_here.insert(name).second) table.denied[std::move(name)].push_back(grant);
      }
    };
    for (const auto& ref : cap.permissions) {
      // A reference with no colon belongs to the application manifest. One with a colon is split
      // at its last colon, as in the walk.
      auto colon = ref.rfind(':');
      if (colon == std::string::npos)
        walk(kApplicationManifestKey, ref, 0);
      else
        walk(std::string_view(ref).substr(0, colon), std::string_view(ref).substr(colon + 1), 0);
      // The first failing reference aborts the whole resolution with its message.
      if (!error.empty()) return std::unexpected(error);
    }
  }
  return table;
}

std::optional<std::vector<const CommandGrant*>> PermissionAuthority::resolve_access(
    std::string_view command, std::string_view window, std::string_view webview, const CallerContext& caller) const {
  // Deny is checked first. Any matching deny grant refuses the call, whatever the allows say.
  if (auto denied = table_.denied.find(command); denied != table_.denied.end())
    for (const auto& grant : denied->second)
      if (grant_matches(grant, window, webview, caller)) return std::nullopt;
  auto allowed = table_.allowed.find(command);
  if (allowed == table_.allowed.end()) return std::nullopt;
  // The returned pointers point into table_ and stay valid only while this authority lives.
  std::vector<const CommandGrant*> out;
  for (const auto& grant : allowed->second)
    if (grant_matches(grant, window, webview, caller)) out.push_back(&grant);
  if (out.empty()) return std::nullopt;
  return out;
}

bool PermissionAuthority::admits(std::string_view command, std::string_view window, std::string_view webview,
                                 const CallerContext& caller) const {
  // Commands without the "plugin:" prefix are checked only when an application manifest exists.
  // The built-in manifests always include one, so every command is checked under the compiled
  // authority.
  bool needs_access = command.starts_with("plugin:") || table_.has_app_manifest;
  if (!needs_access) return true;
  return resolve_access(command, window, webview, caller).has_value();
}

PermissionAuthority compiled_permission_authority() {
  ManifestMap manifests = compiled_manifests();
  auto table = resolve_commands({obs_window_capability()}, manifests);
  // The built-in capability and manifests are expected to resolve, so a failure here is thrown as
  // a logic error rather than returned.
  if (!table) throw std::logic_error(table.error());
  return PermissionAuthority(std::move(manifests), std::move(*table));
}

}  // namespace vexo::context
