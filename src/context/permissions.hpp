#pragma once
// Who may call which page command: the permission manifests of the program and of the framework
// components, the one capability in force, and the command table resolved from them when the
// context is built. Nothing here changes after start.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::context {

// The ten page commands of the OBS page, in the order of the `obs-control` permission.
inline constexpr std::string_view kObsCommandNames[] = {
    "obs_get_settings",   "obs_save_settings", "obs_forget_password",        "obs_test_connection",
    "obs_get_snapshot",   "obs_set_scene",     "obs_set_scene_item_enabled", "obs_set_input_mute",
    "obs_toggle_stream",  "obs_toggle_record",
};

inline constexpr std::string_view kObsWindowLabel = "obs";
inline constexpr std::string_view kApplicationManifestKey = "application";

// ---- manifests --------------------------------------------------------------------------------

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> allowed_scope;
  std::optional<std::vector<nlohmann::json>> denied_scope;
  std::optional<std::vector<std::string>> platforms;  // none: every platform
  std::optional<uint32_t> version;
};

struct DefaultPermissionSet {
  std::string identifier = "default";
  std::string description;  // always empty
  // Identifiers of this manifest's permissions, or "{manifest key}:{identifier}" of another's.
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  // Prefix that turns a command of this manifest into the name a page calls: "" for the
  // program's own commands, "plugin:{component}|" for a component's.
  std::string command_prefix;
  std::optional<DefaultPermissionSet> default_set;
  std::map<std::string, PermissionEntry, std::less<>> permissions;  // by identifier, byte order
  std::map<std::string, std::vector<std::string>, std::less<>> sets;  // named sets: none
  std::optional<nlohmann::json> global_scope_schema;                   // none

  const PermissionEntry* permission(std::string_view identifier) const;
};

// The fifteen manifests, in their fixed order, looked up by component key.
class ManifestMap {
 public:
  void insert(std::string key, PermissionManifest manifest);
  const PermissionManifest* find(std::string_view key) const;
  const std::vector<std::pair<std::string, PermissionManifest>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, PermissionManifest>> entries_;
};

ManifestMap compiled_manifests();

// ---- capability and resolved table ------------------------------------------------------------

// A window or web-view label pattern with shell wildcards: * any run, ? one character,
// [abc] / [a-z] / [!abc] a class. Compiled once.
class LabelPattern {
 public:
  static std::expected<LabelPattern, std::string> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { Literal, AnyOne, AnyRun, Class } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
  };
  bool match_from(size_t token, std::string_view rest) const;
  std::string text_;
  std::vector<Token> tokens_;
};

struct CallerContext {
  enum class Kind { Local, Remote } kind = Kind::Remote;
  std::string pattern_or_url;  // a remote grant's address pattern; a remote caller's address

  static CallerContext local() { return {Kind::Local, {}}; }
  static CallerContext remote(std::string url) { return {Kind::Remote, std::move(url)}; }
};

struct CommandGrant {
  CallerContext context;
  std::optional<LabelPattern> remote_pattern;  // compiled address pattern of a remote grant
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<uint64_t> scope_id;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;                      // local pages only
  std::vector<std::string> remote_urls;   // none
  std::vector<std::string> permissions;   // references into the manifests
};

Capability obs_window_capability();

struct ResolvedCommandTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<uint64_t, nlohmann::json> command_scopes;
  std::map<std::string, nlohmann::json, std::less<>> component_scopes;
  bool has_app_manifest = true;
};

// Resolves the capabilities against the manifests. Fails on a reference that names nothing
// and on a label pattern that does not compile.
std::expected<ResolvedCommandTable, std::string> resolve_commands(const std::vector<Capability>& capabilities,
                                                                  const ManifestMap& manifests);

// The manifests and the resolved table, consulted for every page command.
class PermissionAuthority {
 public:
  PermissionAuthority() = default;
  PermissionAuthority(ManifestMap manifests, ResolvedCommandTable table)
      : manifests_(std::move(manifests)), table_(std::move(table)) {}

  // The grants that admit the call, or nullopt when it has no access.
  std::optional<std::vector<const CommandGrant*>> resolve_access(std::string_view command,
                                                                 std::string_view window,
                                                                 std::string_view webview,
                                                                 const CallerContext& caller) const;
  // The admission decision: a component command ("plugin:...") needs access, and so does every
  // other name while the program has permissions of its own.
  bool admits(std::string_view command, std::string_view window, std::string_view webview,
              const CallerContext& caller) const;

  const ManifestMap& manifests() const { return manifests_; }
  const ResolvedCommandTable& table() const { return table_; }

 private:
  ManifestMap manifests_;
  ResolvedCommandTable table_;
};

// Builds the manifests and resolves the compiled capability; throws std::logic_error when the
// compiled data is inconsistent (fatal at start).
PermissionAuthority compiled_permission_authority();

}  // namespace vexo::context
