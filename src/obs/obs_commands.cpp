/*
 * Serves the OBS commands the page calls, from the raw name and JSON arguments to the answer or
 * the error text. run_obs_command checks the name, reads the arguments through Args, and calls one
 * command function; the settings commands work on the settings file and the credential store, and
 * the others build a Work and hand it to in_frame. in_frame takes the shared obs_lock of ObsState,
 * connects, runs one request (or the pipelined snapshot), closes, logs and answers. The parse_*
 * and collect_* readers turn responseData into the Obs* structs, and the to_answer overloads turn
 * those into the page's JSON.
 */
#include "obs/obs_commands.hpp"

// GCC 12 sees Asio's recycled coroutine frames freed by a delete it cannot match to their new
// when a coroutine has many suspension points; the pairing is Asio's own and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <limits>

#include "common/fill.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "obs/obs_password.hpp"
#include "platform/commands.hpp"

namespace vexo::obs {
namespace {

using boost::asio::use_awaitable;

// The bound counts bytes, not characters: a name of 130 two-byte letters is 260 bytes and is
// refused.
constexpr std::size_t kMaxNameBytes = 256;

// Lets a coroutine co_return a failure of any expected type (Answer or Outcome here) from just the
// error text.
template <class T>
std::expected<T, std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// A store passed in env takes precedence; with none, the platform's process-wide setup is used.
platform::CredentialStoreSetup& store_of(const ObsCommandEnv& env) {
  return env.store ? *env.store : platform::credential_store_setup();
}

// The same words JSON uses for booleans, so log lines read like the page's values.
const char* flag(bool b) { return b ? "true" : "false"; }

// Signed integers always fit; an unsigned one above INT64_MAX, such as 9223372036854775808, would
// change sign if read as int64 and is refused. Floats (3.0) and other kinds are refused as well.
bool fits_i64(const Json& v) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return true;
}

// Null, a number or any other non-string value gives the fallback, as does a null pointer.
std::string text_or(const Json* v, std::string fallback) {
  return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// The trimmed name when it is 1 to 256 UTF-8 bytes long.
std::optional<std::string> valid_name(std::string_view name) {
  // The bound applies to the view trim_unicode returns, not to the raw argument, and an empty
  // result is refused.
  std::string_view t = trim_unicode(name);
  if (t.empty() || t.size() > kMaxNameBytes) return std::nullopt;
  return std::string(t);
}

// Stable, by the lower-cased name compared as UTF-8 bytes.
template <class T>
void sort_by_lower_name(std::vector<T>& items) {
  // Each key is computed once per item rather than inside the comparator, so unicode_lower runs n
  // times instead of once per comparison.
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.emplace_back(unicode_lower(item.name), std::move(item));
  // Stable, so "Mic" and "mic", which share a key, keep the order they came in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

// What a command's requests leave for the end of the frame: the INFO line (empty: none) and
// the answer.
struct Outcome {
  std::string log_line;
  Answer answer;
};
// The requests of one command: one request and how its response is read, or the snapshot.
struct Work {
  std::string type;
  Json data;
  // Called only with the responseData of a successful request; it cannot fail, so its Outcome is
  // the command's result.
  std::function<Outcome(const Json&)> read;
  // When set, type, data and read are unused and snapshot_body sends its own requests.
  bool snapshot = false;
};

// Declared ahead because in_frame, defined first, calls it.
Awaitable<std::expected<Outcome, std::string>> snapshot_body(ObsConnection& c);

// Lock, connect, the requests, close, log, release, answer. After a failed request the
// connection is dropped without a Close frame. The lock is released before the answer on every
// path. (Callers pass named values: GCC 12 mishandles temporaries converted into coroutine
// parameters.)
Awaitable<CommandResult> in_frame(ObsState& state, std::optional<std::string> password, ObsCommandEnv env,
                                  Work work) {
  // Held across connecting, every request and closing, so two commands never talk to OBS or touch
  // the settings at the same time; later commands wait their turn here.
  ObsLockGuard guard = co_await state.obs_lock.async_lock(use_awaitable);
  // No connection exists on failure, so there is nothing to drop; the error text goes back as the
  // answer.
  auto connection = co_await obs_connect(state.settings_path, std::move(password), env.limits, env.store);
  if (!connection) {
    guard.release();
    co_return fail<Answer>(connection.error());
  }
  // Every branch below assigns it before it is tested.
  std::expected<Outcome, std::string> outcome;
  if (work.snapshot) {
    outcome = co_await snapshot_body(*connection);
  } else {
    auto response = co_await obs_request(*connection, work.type, std::move(work.data));
    // read runs at once on the response; its log line is written only after the close below.
    if (response) outcome = work.read(*response);
    else outcome = fail<Outcome>(response.error());
  }
  if (!outcome) {
    { ObsConnection dropped = std::move(*connection); }
    guard.release();
    co_return fail<Answer>(outcome.error());
  }
  // obs_close never fails, so success goes on to the log line whatever the close does.
  co_await obs_close(std::move(*connection));
  if (!outcome->log_line.empty()) write_log("INFO", outcome->log_line);
  guard.release();
  co_return std::move(outcome->answer);
}

// A missing or non-string name gives "", which snapshot_body takes to mean there is no current
// scene.
std::string current_scene_of(const Json& scene_list) {
  return text_or(obs_member(scene_list, "currentProgramSceneName"), "");
}

// The snapshot's requests, in the order they would go one after another: GetVersion,
// GetSceneList, GetSceneItemList, GetInputList, each GetInputMute, GetStreamStatus,
// GetRecordStatus. Each is written as soon as what it needs is known and every request before it
// has been written: the first two at once, the scene items and the input list when the scene list
// has come, the mute states and the two statuses when the input list has come (three round trips
// in all). Written in that order, an OBS that answers in order answers each no later than one by
// one, and the pipeline gives each the outcome it would have one by one (see ObsPipeline): a
// required one that fails ends the command with its text.
Awaitable<std::expected<Outcome, std::string>> snapshot_body(ObsConnection& c) {
  // The pipeline refers to c and is used only inside this coroutine, which runs while in_frame
  // holds the connection.
  ObsPipeline p(c);
  const std::size_t version = p.add("GetVersion", Json::object());
  const std::size_t scene_list = p.add("GetSceneList", Json::object());

  // Added when the answers they follow are read; a required request that failed ends the
  // snapshot before any of them is taken.
  std::optional<std::size_t> items, input_list, stream, record;
  // The inputs walked: the first 80 entries, each counting whether it is kept or not.
  struct Input {
    std::string name;
    std::string kind;
    // The index that add returned, taken later in list order.
    std::size_t mute;  // its GetInputMute
  };
  std::vector<Input> inputs;
  // Runs when a successful GetInputList answer is read. It adds the mute requests first and the
  // two statuses after them, the order they would have one by one.
  auto on_input_list = [&](const Json& response) {
    const Json* list = obs_member(response, "inputs");
    if (list && list->is_array()) {
      // Entries past the bound are never looked at; entries without a string name still count
      // toward it. A list of 100 entries walks min(100, kMaxInputsWalked).
      const std::size_t walked = std::min(list->size(), kMaxInputsWalked);
      for (std::size_t i = 0; i < walked; ++i) {
        const Json& entry = (*list)[i];
        const Json* name = obs_member(entry, "inputName");
        if (!name || !name->is_string()) continue;
        std::string kind;
        // A present unversionedInputKind wins even when it is no string: it then gives "unknown"
        // and inputKind is not consulted.
        if (const Json* unversioned = obs_member(entry, "unversionedInputKind")) {
          kind = text_or(unversioned, "unknown");
        } else {
          kind = text_or(obs_member(entry, "inputKind"), "unknown");
        }
        const std::size_t mute = p.add("GetInputMute", Json{{"inputName", name->get<std::string>()}});
        inputs.push_back({name->get<std::string>(), std::move(kind), mute});
      }
    }
    // Added even when "inputs" is missing or no array, so both exist whenever the input list
    // answered successfully.
    stream = p.add("GetStreamStatus", Json::object());
    record = p.add("GetRecordStatus", Json::object());
  };
  // Runs only on a successful scene list, which is also the only way past the take below, so
  // input_list is always set there.
  p.on_answer(scene_list, [&](const Json& response) {
    if (auto current = current_scene_of(response); !current.empty()) {
      // With no current scene there is no scene item request and items stays empty.
      items = p.add("GetSceneItemList", Json{{"sceneName", std::move(current)}});
    }
    input_list = p.add("GetInputList", Json::object());
    // Registered here because input_list's index exists only once it has been added.
    p.on_answer(*input_list, on_input_list);
  });

  // Turns are taken in the order the requests were added; version comes first.
  auto version_data = co_await p.take(version);
  if (!version_data) co_return fail<Outcome>(version_data.error());
  ObsSnapshot snap;
  // parse_version_info cannot fail; missing fields take its defaults.
  snap.version = parse_version_info(*version_data);

  auto scene_data = co_await p.take(scene_list);
  if (!scene_data) co_return fail<Outcome>(scene_data.error());
  snap.current_scene = current_scene_of(*scene_data);
  const Json* scenes = obs_member(*scene_data, "scenes");
  // A missing "scenes" gives a null value, which collect_scenes turns into an empty list.
  snap.scenes = collect_scenes(scenes ? *scenes : Json(), snap.current_scene);
  // Stable, so scenes with equal indices (for example all with a missing sceneIndex, read as 0)
  // keep their array order.
  std::stable_sort(snap.scenes.begin(), snap.scenes.end(),
                   [](const ObsScene& a, const ObsScene& b) { return a.index < b.index; });

  // The scene list has come, so what its answer added is there.
  if (items) {
    // A failed scene item request is not fatal: scene_items just stays empty.
    if (auto item_data = co_await p.take(*items)) {
      const Json* list = obs_member(*item_data, "sceneItems");
      snap.scene_items = collect_scene_items(list ? *list : Json());
      sort_by_lower_name(snap.scene_items);
    }
  }

  // A failed input list ends the command; stream and record are set only after it succeeds, so
  // their dereferences below are reached only then.
  auto input_data = co_await p.take(*input_list);
  if (!input_data) co_return fail<Outcome>(input_data.error());
  for (auto& input : inputs) {
    // A failed mute request or a non-boolean inputMuted drops only that input from audio_inputs.
    auto mute = co_await p.take(input.mute);
    if (!mute) continue;
    const Json* muted = obs_member(*mute, "inputMuted");
    if (!muted || !muted->is_boolean()) continue;
    // The name and kind are moved out; inputs is not read again.
    snap.audio_inputs.push_back({std::move(input.name), std::move(input.kind), muted->get<bool>()});
  }
  sort_by_lower_name(snap.audio_inputs);

  auto stream_data = co_await p.take(*stream);
  // A failed status is read from an empty object, giving an inactive output with the default
  // timecode.
  snap.streaming = parse_output_status(stream_data ? *stream_data : Json::object());
  auto record_data = co_await p.take(*record);
  snap.recording = parse_output_status(record_data ? *record_data : Json::object());
  // An empty log line: the snapshot writes no INFO line.
  co_return Outcome{"", to_answer(snap)};
}

// Shared by the stream and record toggles, which differ only in request type and texts.
Awaitable<CommandResult> toggle(ObsState& state, std::optional<std::string> password, ObsCommandEnv env,
                                std::string type, std::string log_pattern, std::string started, std::string stopped) {
  // The lambda holds copies of the texts. A missing or non-boolean outputActive reads as stopped,
  // so the stopped text and active=false are reported.
  Work work{type, Json::object(), [=](const Json& r) {
              const bool active = is_true(obs_member(r, "outputActive"));
              return Outcome{fill(log_pattern, flag(active)), to_answer(ObsMessageResult{active ? started : stopped})};
            }};
  co_return co_await in_frame(state, std::move(password), env, std::move(work));
}

// ---- arguments as the page sends them ----------------------------------------------------

// Takes the named arguments of one call with the framework's rules and texts; the first bad
// one is kept and the rest are not looked at.
class Args {
 public:
  // Moved in and looked at in place: a page can nest a value thousands deep, and copying or
  // printing it would recurse once per level.
  Args(std::string_view command, nlohmann::json args) {
    call_.name = std::string(command);
    // Only an object is kept; for an array or scalar, every argument is looked up in call_'s
    // default arguments.
    if (args.is_object()) call_.args = std::move(args);
  }

  const std::optional<std::string>& error() const { return error_; }

  std::string text(std::string_view key) { return take(key, call_.string_arg(key), std::string()); }
  bool boolean(std::string_view key) { return take(key, call_.bool_arg(key), false); }
  std::int64_t i64(std::string_view key) {
    // An unsigned value above the signed range is no i64 (not a negative one).
    if (auto v = call_.required(key); v && (*v)->is_number_unsigned() && (*v)->get<std::uint64_t>() > INT64_MAX) {
      return take(key, std::expected<std::int64_t, std::string>(
                           std::unexpected(call_.invalid(key, platform::invalid_type_detail(**v, "i64")))),
                  std::int64_t{0});
    }
    return take(key, call_.integer_arg(key), std::int64_t{0});
  }
  std::optional<std::string> optional_text(std::string_view key) {
    return take(key, call_.optional_string_arg(key), std::optional<std::string>());
  }
  ObsSettings settings(std::string_view key) {
    // Used only for its missing or wrong-key error; the value is found again below so it can be
    // changed in place.
    take(key, call_.required(key), static_cast<const nlohmann::json*>(nullptr));
    if (error_) return {};
    // The lookup succeeded above, so find does not return end here.
    nlohmann::json& value = *call_.args.find(key);
    // Read as from the page's text, so a port held as a signed number is still a port.
    nlohmann::json* port = nullptr;
    // Two shapes are handled: an object with a "port" member, or an array of exactly three items
    // with the port second.
    if (value.is_object()) {
      if (auto it = value.find("port"); it != value.end()) port = &*it;
    } else if (value.is_array() && value.size() == 3) {
      port = &value[1];
    }
    // A signed 4455 becomes an unsigned 4455; a negative port such as -1 is left as it is for
    // obs_settings_from_json to judge.
    if (port && port->is_number_integer() && !port->is_number_unsigned() && port->get<std::int64_t>() >= 0)
      *port = port->get<std::uint64_t>();
    auto s = obs_settings_from_json(value);
    if (!s) {
      // The reader's text is wrapped as an invalid-argument text naming the key.
      error_ = call_.invalid(key, s.error());
      return {};
    }
    return *s;
  }

 private:
  template <class T>
  T take(std::string_view key, std::expected<T, std::string> value, T fallback) {
    // Once an error is kept, later calls return their fallback without looking at their key.
    if (error_) return fallback;
    if (!value) {
      // A missing argument is reported inside the argument text, like every other.
      error_ = value.error() == platform::missing_key_text(call_.name, key) ? call_.invalid(key, value.error())
                                                                            : value.error();
      return fallback;
    }
    return std::move(*value);
  }

  platform::CommandInvocation call_;
  std::optional<std::string> error_;
};

}  // namespace

// ---- answers -----------------------------------------------------------------------------

Answer to_answer(const ObsSettingsView& v) {
  Answer a = Answer::object();
  a["host"] = v.host;
  a["port"] = v.port;
  a["rememberPassword"] = v.remember_password;
  a["hasSavedPassword"] = v.has_saved_password;
  // Always true; no field of the view decides it.
  a["localOnly"] = true;
  return a;
}

Answer to_answer(const ObsMessageResult& v) {
  Answer a = Answer::object();
  a["ok"] = true;
  a["message"] = v.message;
  return a;
}

Answer to_answer(const ObsVersionInfo& v) {
  Answer a = Answer::object();
  a["connected"] = true;
  a["obsVersion"] = v.obs_version;
  a["websocketVersion"] = v.websocket_version;
  a["rpcVersion"] = v.rpc_version;
  return a;
}

namespace {
// The same four fields are used for streaming and for recording.
Answer status_answer(const ObsOutputStatus& s) {
  Answer a = Answer::object();
  a["active"] = s.active;
  a["paused"] = s.paused;
  a["reconnecting"] = s.reconnecting;
  a["timecode"] = s.timecode;
  return a;
}
}  // namespace

Answer to_answer(const ObsSnapshot& v) {
  // Built on the version answer, so a snapshot also carries "connected" and the three version
  // fields.
  Answer a = to_answer(v.version);
  a["currentScene"] = v.current_scene;
  Answer scenes = Answer::array();
  for (const auto& s : v.scenes) {
    Answer e = Answer::object();
    e["name"] = s.name;
    e["index"] = s.index;
    e["current"] = s.current;
    scenes.push_back(std::move(e));
  }
  a["scenes"] = std::move(scenes);
  Answer items = Answer::array();
  for (const auto& i : v.scene_items) {
    Answer e = Answer::object();
    e["id"] = i.id;
    e["name"] = i.name;
    e["inputKind"] = i.input_kind;
    e["enabled"] = i.enabled;
    e["locked"] = i.locked;
    items.push_back(std::move(e));
  }
  a["sceneItems"] = std::move(items);
  Answer inputs = Answer::array();
  for (const auto& i : v.audio_inputs) {
    Answer e = Answer::object();
    e["name"] = i.name;
    e["kind"] = i.kind;
    e["muted"] = i.muted;
    inputs.push_back(std::move(e));
  }
  a["audioInputs"] = std::move(inputs);
  a["streaming"] = status_answer(v.streaming);
  a["recording"] = status_answer(v.recording);
  return a;
}

// ---- readers -----------------------------------------------------------------------------

ObsVersionInfo parse_version_info(const Json& response) {
  ObsVersionInfo v;
  // Missing or non-string versions take this fallback text instead of failing the command.
  v.obs_version = text_or(obs_member(response, "obsVersion"), "nieznana");
  v.websocket_version = text_or(obs_member(response, "obsWebSocketVersion"), "nieznana");
  const Json* rpc = obs_member(response, "rpcVersion");
  // A missing rpcVersion, or one not held as unsigned (-1, 1.0), is taken as 1.
  v.rpc_version = rpc && rpc->is_number_unsigned() ? rpc->get<std::uint64_t>() : 1;
  return v;
}

ObsOutputStatus parse_output_status(const Json& response) {
  ObsOutputStatus s;
  s.active = is_true(obs_member(response, "outputActive"));
  s.paused = is_true(obs_member(response, "outputPaused"));
  s.reconnecting = is_true(obs_member(response, "outputReconnecting"));
  // Without a string timecode the zero timecode is shown.
  s.timecode = text_or(obs_member(response, "outputTimecode"), "00:00:00");
  return s;
}

std::optional<ObsScene> parse_scene(const Json& entry, std::string_view current_scene) {
  const Json* name = obs_member(entry, "sceneName");
  if (!name || !name->is_string()) return std::nullopt;
  ObsScene s;
  s.name = name->get<std::string>();
  const Json* index = obs_member(entry, "sceneIndex");
  // A missing index, or one that fails fits_i64, becomes 0.
  s.index = index && fits_i64(*index) ? index->get<std::int64_t>() : 0;
  // Marked current by exact byte equality with the scene list's current name.
  s.current = s.name == current_scene;
  return s;
}

std::optional<ObsSceneItem> parse_scene_item(const Json& entry) {
  const Json* id = obs_member(entry, "sceneItemId");
  // An entry is dropped unless its id fits i64 and its sourceName is a string; the other fields
  // have defaults.
  if (!id || !fits_i64(*id)) return std::nullopt;
  const Json* name = obs_member(entry, "sourceName");
  if (!name || !name->is_string()) return std::nullopt;
  ObsSceneItem item;
  item.id = id->get<std::int64_t>();
  item.name = name->get<std::string>();
  // Fallback kind when inputKind is absent or not a string.
  item.input_kind = text_or(obs_member(entry, "inputKind"), "scene_or_group");
  const Json* enabled = obs_member(entry, "sceneItemEnabled");
  item.enabled = enabled && enabled->is_boolean() && enabled->get<bool>();
  const Json* locked = obs_member(entry, "sceneItemLocked");
  item.locked = locked && locked->is_boolean() && locked->get<bool>();
  return item;
}

std::vector<ObsScene> collect_scenes(const Json& array, std::string_view current_scene) {
  std::vector<ObsScene> out;
  // A non-array yields an empty list rather than an error.
  if (!array.is_array()) return out;
  for (const auto& entry : array)
    if (auto s = parse_scene(entry, current_scene)) out.push_back(std::move(*s));
  return out;
}

std::vector<ObsSceneItem> collect_scene_items(const Json& array) {
  std::vector<ObsSceneItem> out;
  if (!array.is_array()) return out;
  for (const auto& entry : array)
    if (auto i = parse_scene_item(entry)) out.push_back(std::move(*i));
  return out;
}

// Lower-cases by ICU's root locale, so no language-specific rules apply; ICU's UTF-8 conversion
// replaces ill-formed bytes with U+FFFD.
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ---- settings commands -------------------------------------------------------------------

CommandResult obs_get_settings(const ObsState& state, const ObsCommandEnv& env) {
  // Takes no lock: it only reads the settings file and asks the store whether a password exists.
  auto settings = load_obs_settings(state.settings_path);
  if (!settings) return fail<Answer>(settings.error());
  return to_answer(ObsSettingsView{settings->host, settings->port, settings->remember_password,
                                   has_obs_password(store_of(env))});
}

Awaitable<CommandResult> obs_save_settings(ObsState& state, ObsSettings settings, std::optional<std::string> password,
                                           ObsCommandEnv env) {
  // Taken so a save never overlaps a command that reads the settings or the password.
  ObsLockGuard guard = co_await state.obs_lock.async_lock(use_awaitable);
  auto& store = store_of(env);
  // Each step returns on failure; the file is already written when a password step fails.
  if (auto ok = validate_obs_settings(settings); !ok) co_return fail<Answer>(ok.error());
  if (auto ok = write_obs_settings(state.settings_path, settings); !ok) co_return fail<Answer>(ok.error());
  if (settings.remember_password) {
    // Remembering with an absent or empty password keeps any password already saved; not
    // remembering deletes it.
    if (password && !password->empty()) {
      if (auto ok = save_obs_password(*password, store); !ok) co_return fail<Answer>(ok.error());
    }
  } else if (auto ok = delete_obs_password(store); !ok) {
    co_return fail<Answer>(ok.error());
  }
  write_log("INFO", fill("Zapisano lokalne ustawienia OBS host={} port={} remember_password={}", settings.host,
                         settings.port, flag(settings.remember_password)));
  // Read back from the store rather than inferred from the steps above.
  const bool saved = has_obs_password(store);
  guard.release();
  co_return to_answer(ObsSettingsView{settings.host, settings.port, settings.remember_password, saved});
}

Awaitable<CommandResult> obs_forget_password(ObsState& state, ObsCommandEnv env) {
  ObsLockGuard guard = co_await state.obs_lock.async_lock(use_awaitable);
  // The password is deleted first; if loading or writing the settings fails after that, it is
  // already gone.
  if (auto ok = delete_obs_password(store_of(env)); !ok) co_return fail<Answer>(ok.error());
  auto settings = load_obs_settings(state.settings_path);
  if (!settings) co_return fail<Answer>(settings.error());
  settings->remember_password = false;
  if (auto ok = write_obs_settings(state.settings_path, *settings); !ok) co_return fail<Answer>(ok.error());
  write_log("INFO", "Usunięto hasło OBS z magazynu poświadczeń Windows");
  guard.release();
  co_return to_answer(ObsMessageResult{"Usunięto zapisane hasło OBS."});
}

// ---- commands that talk to OBS -----------------------------------------------------------

Awaitable<CommandResult> obs_test_connection(ObsState& state, std::optional<std::string> password, ObsCommandEnv env) {
  // GetVersion serves as the test; success logs both versions and answers with them.
  Work work{"GetVersion", Json::object(), [](const Json& r) {
              ObsVersionInfo v = parse_version_info(r);
              return Outcome{fill("Połączono z OBS {} / obs-websocket {}", v.obs_version, v.websocket_version),
                             to_answer(v)};
            }};
  co_return co_await in_frame(state, std::move(password), env, std::move(work));
}

Awaitable<CommandResult> obs_get_snapshot(ObsState& state, std::optional<std::string> password, ObsCommandEnv env) {
  Work work;
  // Only the flag matters; type, data and read stay empty.
  work.snapshot = true;
  co_return co_await in_frame(state, std::move(password), env, std::move(work));
}

Awaitable<CommandResult> obs_set_scene(ObsState& state, std::string scene_name, std::optional<std::string> password,
                                       ObsCommandEnv env) {
  // Checked before the lock and the connection, so a bad name never opens a connection.
  auto name = valid_name(scene_name);
  if (!name) co_return fail<Answer>("Nieprawidłowa nazwa sceny OBS.");
  // The response is not read: the request succeeding is enough for the answer.
  Work work{"SetCurrentProgramScene", Json{{"sceneName", *name}}, [n = *name](const Json&) {
              return Outcome{fill("Zmieniono scenę OBS na: {}", n),
                             to_answer(ObsMessageResult{fill("Aktywna scena: {}", n)})};
            }};
  co_return co_await in_frame(state, std::move(password), env, std::move(work));
}

Awaitable<CommandResult> obs_set_scene_item_enabled(ObsState& state, std::string scene_name,
                                                    std::int64_t scene_item_id, bool enabled,
                                                    std::optional<std::string> password, ObsCommandEnv env) {
  auto name = valid_name(scene_name);
  // Negative ids are refused; 0 passes.
  if (!name || scene_item_id < 0) co_return fail<Answer>("Nieprawidłowe źródło sceny OBS.");
  Work work{"SetSceneItemEnabled",
            Json{{"sceneItemEnabled", enabled}, {"sceneItemId", scene_item_id}, {"sceneName", *name}},
            [n = *name, scene_item_id, enabled](const Json&) {
              return Outcome{
                  fill("Ustawiono widoczność elementu OBS scene={} id={} enabled={}", n, scene_item_id, flag(enabled)),
                  to_answer(ObsMessageResult{enabled ? "Źródło zostało pokazane." : "Źródło zostało ukryte."})};
            }};
  co_return co_await in_frame(state, std::move(password), env, std::move(work));
}

Awaitable<CommandResult> obs_set_input_mute(ObsState& state, std::string input_name, bool muted,
                                            std::optional<std::string> password, ObsCommandEnv env) {
  auto name = valid_name(input_name);
  if (!name) co_return fail<Answer>("Nieprawidłowa nazwa źródła audio OBS.");
  Work work{"SetInputMute", Json{{"inputMuted", muted}, {"inputName", *name}}, [n = *name, muted](const Json&) {
              return Outcome{fill("Ustawiono wyciszenie źródła OBS {}: {}", n, flag(muted)),
                             to_answer(ObsMessageResult{fill(muted ? "Wyciszono: {}" : "Włączono dźwięk: {}", n)})};
            }};
  co_return co_await in_frame(state, std::move(password), env, std::move(work));
}

Awaitable<CommandResult> obs_toggle_stream(ObsState& state, std::optional<std::string> password, ObsCommandEnv env) {
  // Named values are passed on, as in_frame's callers are required to do.
  std::string type = "ToggleStream", log = "Przełączono transmisję OBS; active={}";
  std::string started = "Transmisja OBS została uruchomiona.", stopped = "Transmisja OBS została zatrzymana.";
  co_return co_await toggle(state, std::move(password), env, type, log, started, stopped);
}

Awaitable<CommandResult> obs_toggle_record(ObsState& state, std::optional<std::string> password, ObsCommandEnv env) {
  std::string type = "ToggleRecord", log = "Przełączono nagrywanie OBS; active={}";
  std::string started = "Nagrywanie OBS zostało uruchomione.", stopped = "Nagrywanie OBS zostało zatrzymane.";
  co_return co_await toggle(state, std::move(password), env, type, log, started, stopped);
}

// ---- the page's calls --------------------------------------------------------------------

bool is_obs_command(std::string_view name) {
  // A linear search over the fixed list of names.
  return std::find(std::begin(kObsCommandNames), std::end(kObsCommandNames), name) != std::end(kObsCommandNames);
}

Awaitable<CommandResult> run_obs_command(ObsState& state, std::string name, nlohmann::json args, ObsCommandEnv env) {
  // An unknown name is answered before any argument is read.
  if (!is_obs_command(name)) co_return fail<Answer>(platform::command_not_found_text(name));
  Args a(name, std::move(args));
  // Called only after a.error() was seen to be set.
  auto bad_args = [&a] { return fail<Answer>(*a.error()); };
  // These two read no arguments; whatever the page sent is ignored.
  if (name == "obs_get_settings") co_return obs_get_settings(state, env);
  if (name == "obs_forget_password") co_return co_await obs_forget_password(state, env);
  if (name == "obs_save_settings") {
    // Arguments are read in this order and only the first bad one is reported, so a bad settings
    // value hides a bad password.
    auto settings = a.settings("settings");
    auto password = a.optional_text("password");
    if (a.error()) co_return bad_args();
    co_return co_await obs_save_settings(state, std::move(settings), std::move(password), env);
  }
  if (name == "obs_set_scene") {
    auto scene = a.text("sceneName");
    auto password = a.optional_text("password");
    if (a.error()) co_return bad_args();
    co_return co_await obs_set_scene(state, std::move(scene), std::move(password), env);
  }
  if (name == "obs_set_scene_item_enabled") {
    auto scene = a.text("sceneName");
    auto id = a.i64("sceneItemId");
    auto enabled = a.boolean("enabled");
    auto password = a.optional_text("password");
    if (a.error()) co_return bad_args();
    co_return co_await obs_set_scene_item_enabled(state, std::move(scene), id, enabled, std::move(password), env);
  }
  if (name == "obs_set_input_mute") {
    auto input = a.text("inputName");
    auto muted = a.boolean("muted");
    auto password = a.optional_text("password");
    if (a.error()) co_return bad_args();
    co_return co_await obs_set_input_mute(state, std::move(input), muted, std::move(password), env);
  }
  // The remaining commands take only the optional password.
  auto password = a.optional_text("password");
  if (a.error()) co_return bad_args();
  if (name == "obs_test_connection") co_return co_await obs_test_connection(state, std::move(password), env);
  if (name == "obs_get_snapshot") co_return co_await obs_get_snapshot(state, std::move(password), env);
  if (name == "obs_toggle_stream") co_return co_await obs_toggle_stream(state, std::move(password), env);
  // Any listed name not matched above reaches the record toggle.
  co_return co_await obs_toggle_record(state, std::move(password), env);
}

}  // namespace vexo::obs
