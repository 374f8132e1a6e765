#pragma once
// Page commands. A page calls `window.__VEXO_APP__.core.invoke(name, args)` and gets a promise;
// the native side admits the call from what it knows itself (the calling window's label and
// whether the web view shows one of our local pages), then runs it and answers that page only.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::platform {

class App;

// Who calls, as the native side sees it. Never taken from the page.
struct CommandCaller {
  std::string window_label;
  std::string webview_label;
  bool local = false;  // the web view shows a page of our own scheme
  std::string url;     // the web view's current address
};

// Refusal and argument texts, as the page receives them.
std::string command_not_allowed_text(std::string_view command);
std::string command_not_found_text(std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);

// A page command as the native side sees it once admitted: its name, its named arguments and
// the channel on which it answers the page. Copies share one answer: the first of
// resolve/reject wins, later ones are dropped. Both may be called from any thread.
struct CommandInvocation {
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // object of named arguments
  CommandCaller caller;
  // Answers keep their members in the order they were written.
  std::function<void(nlohmann::ordered_json)> resolve;
  std::function<void(std::string)> reject;

  // Named arguments. A key that is absent (or null, for a required value) gives
  // "command {} missing required key {}"; a value of the wrong kind gives
  // "invalid args `{key}` for command `{name}`: {detail}". A page can nest a value thousands
  // deep, so values are looked at where they are, never copied.
  std::expected<const nlohmann::json*, std::string> required(std::string_view key) const;
  std::expected<std::string, std::string> string_arg(std::string_view key) const;
  // Absent or null: nullopt.
  std::expected<std::optional<std::string>, std::string> optional_string_arg(std::string_view key) const;
  std::expected<bool, std::string> bool_arg(std::string_view key) const;
  std::expected<int64_t, std::string> integer_arg(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view detail) const {
    return invalid_args_text(name, key, detail);
  }
};

// "invalid type: {what the value is}, expected {expected}", the detail of an argument error.
std::string invalid_type_detail(const nlohmann::json& value, std::string_view expected);

// Decides every page command before anything runs. Unset: everything is refused.
using CommandAdmission = std::function<bool(std::string_view command, const CommandCaller& caller)>;
// The program's dispatcher for admitted commands that are not the framework's own. Returns
// whether it took the invocation; one it did not take is answered "Command {} not found".
using InvokeHandler = std::function<bool(const App&, CommandInvocation&)>;

// The framework's own commands ("plugin:..."). Returns false when the layer has no handler.
bool run_core_command(const App& app, CommandInvocation& invocation);

// One request as a page's channel end sends it: {"doc", "href", "request"}, where `request` is
// the page's own text of {"id", "cmd", "args"}.
struct PageRequest {
  std::string doc;                  // the asking document's id
  nlohmann::json id;                // the call's number within that document
  std::optional<std::string> name;  // nullopt when `cmd` is missing or not text
  std::optional<std::string> href;  // the document's own address, when it is text
  nlohmann::json args;              // taken out of the message, not copied
};
// Reads one message of a page's channel end; nullopt for one that is no request (no text `doc`,
// or a `request` that is not an object with a numeric `id`): there is nobody to answer.
std::optional<PageRequest> read_page_request(std::string_view message);

// Admits and dispatches one call from a page (event-loop thread). `answer` receives either
// {"ok": value} or {"error": text} once. Only a text name is admitted: any other is refused
// with the ACL text around an empty name, and neither it nor the arguments are printed.
// The arguments are moved along, never copied, nor looked at before admission.
void dispatch_page_command(const App& app, std::optional<std::string> name, nlohmann::json args, CommandCaller caller,
                           std::function<void(nlohmann::ordered_json)> answer);

}  // namespace vexo::platform
