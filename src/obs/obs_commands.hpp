#pragma once
// The ten page commands of the OBS page. Three only read or write the settings and the stored
// password; seven open one short obs-websocket connection each, inside one frame: own argument
// checks, the OBS lock (arrival order), connect, requests, close, one INFO line, release, answer.
// Each is callable directly: the state plus typed arguments, or the state plus the page's JSON
// object of named arguments (run_obs_command), giving the JSON answer or the error text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "obs/obs_client.hpp"
#include "obs/obs_state.hpp"

namespace vexo::obs {

// Answers keep their members in the order they are written.
using Answer = nlohmann::ordered_json;
using CommandResult = std::expected<Answer, std::string>;

// What the commands run with besides the state; the program always uses the defaults.
struct ObsCommandEnv {
  ObsLimits limits{};
  platform::CredentialStoreSetup* store = nullptr;  // nullptr: the process-wide store
};

struct ObsSettingsView {
  std::string host;
  std::uint16_t port = 0;
  bool remember_password = false;
  bool has_saved_password = false;
};

struct ObsMessageResult {
  std::string message;
};

struct ObsVersionInfo {
  std::string obs_version;
  std::string websocket_version;
  std::uint64_t rpc_version = 1;
};

struct ObsScene {
  std::string name;
  std::int64_t index = 0;
  bool current = false;
};

struct ObsSceneItem {
  std::int64_t id = 0;
  std::string name;
  std::string input_kind;
  bool enabled = false;
  bool locked = false;
};

struct ObsAudioInput {
  std::string name;
  std::string kind;
  bool muted = false;
};

struct ObsOutputStatus {
  bool active = false;
  bool paused = false;
  bool reconnecting = false;
  std::string timecode = "00:00:00";
};

struct ObsSnapshot {
  ObsVersionInfo version;
  std::string current_scene;
  std::vector<ObsScene> scenes;
  std::vector<ObsSceneItem> scene_items;
  std::vector<ObsAudioInput> audio_inputs;
  ObsOutputStatus streaming;
  ObsOutputStatus recording;
};

Answer to_answer(const ObsSettingsView& v);
Answer to_answer(const ObsMessageResult& v);
Answer to_answer(const ObsVersionInfo& v);
Answer to_answer(const ObsSnapshot& v);

// Readers of one response's responseData; a member of a value that is no object is missing.
ObsVersionInfo parse_version_info(const Json& response);
ObsOutputStatus parse_output_status(const Json& response);
std::optional<ObsScene> parse_scene(const Json& entry, std::string_view current_scene);
std::optional<ObsSceneItem> parse_scene_item(const Json& entry);
// The accepted entries of `array` in order; empty when it is no array.
std::vector<ObsScene> collect_scenes(const Json& array, std::string_view current_scene);
std::vector<ObsSceneItem> collect_scene_items(const Json& array);
// At most this many entries of GetInputList are looked at.
inline constexpr std::size_t kMaxInputsWalked = 80;

// Full Unicode lower case (not only ASCII), locale-independent: the sort key of names.
std::string unicode_lower(std::string_view text);

// ---- the commands -------------------------------------------------------------------------

CommandResult obs_get_settings(const ObsState& state, const ObsCommandEnv& env = {});
Awaitable<CommandResult> obs_save_settings(ObsState& state, ObsSettings settings, std::optional<std::string> password,
                                           ObsCommandEnv env = {});
Awaitable<CommandResult> obs_forget_password(ObsState& state, ObsCommandEnv env = {});
Awaitable<CommandResult> obs_test_connection(ObsState& state, std::optional<std::string> password,
                                             ObsCommandEnv env = {});
Awaitable<CommandResult> obs_get_snapshot(ObsState& state, std::optional<std::string> password,
                                          ObsCommandEnv env = {});
Awaitable<CommandResult> obs_set_scene(ObsState& state, std::string scene_name, std::optional<std::string> password,
                                       ObsCommandEnv env = {});
Awaitable<CommandResult> obs_set_scene_item_enabled(ObsState& state, std::string scene_name,
                                                    std::int64_t scene_item_id, bool enabled,
                                                    std::optional<std::string> password, ObsCommandEnv env = {});
Awaitable<CommandResult> obs_set_input_mute(ObsState& state, std::string input_name, bool muted,
                                            std::optional<std::string> password, ObsCommandEnv env = {});
Awaitable<CommandResult> obs_toggle_stream(ObsState& state, std::optional<std::string> password,
                                           ObsCommandEnv env = {});
Awaitable<CommandResult> obs_toggle_record(ObsState& state, std::optional<std::string> password,
                                           ObsCommandEnv env = {});

// The ten names, in the order the page lists them.
inline constexpr std::string_view kObsCommandNames[] = {
    "obs_get_settings",  "obs_save_settings", "obs_forget_password",        "obs_test_connection",
    "obs_get_snapshot",  "obs_set_scene",     "obs_set_scene_item_enabled", "obs_set_input_mute",
    "obs_toggle_stream", "obs_toggle_record",
};
bool is_obs_command(std::string_view name);

// One command from the page's object of named arguments. Arguments are taken by name first; a
// missing or malformed one is answered "invalid args `{arg}` for command `{name}`: {reason}" and
// nothing runs. A name that is none of the ten gives an error text as well.
Awaitable<CommandResult> run_obs_command(ObsState& state, std::string name, nlohmann::json args,
                                         ObsCommandEnv env = {});

}  // namespace vexo::obs
