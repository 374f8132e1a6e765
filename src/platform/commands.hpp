#pragma once
// Page commands. A page calls `window.__VEXO_APP__.core.invoke(name, args)` and gets a promise;
// the native side admits the call from what it knows itself (the calling window's label and
// whether the web view shows one of our local pages), then runs it and answers that page only.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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
  // An integer within the range of T (i32, i64); a value outside it, such as an unsigned one
  // above T's maximum, is an argument error, never read as another number.
  template <class T = std::int64_t>
    requires(std::is_signed_v<T> && std::is_integral_v<T>)
  std::expected<T, std::string> integer_arg(std::string_view key) const {
    auto v = integer_in(key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                        "i" + std::to_string(8 * sizeof(T)));
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  }
  std::string invalid(std::string_view key, std::string_view detail) const {
    return invalid_args_text(name, key, detail);
  }

 private:
  std::expected<int64_t, std::string> integer_in(std::string_view key, int64_t min, int64_t max,
                                                 const std::string& expected) const;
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

// What a page asked for, as read from the text it wrote.
struct PageCall {
  std::optional<std::string> name;  // nullopt: no text name, or a request that does not read at all
  // A name or argument that held a lone UTF-16 surrogate (which no UTF-8 text can hold) is read
  // with U+FFFD in its place, and the call is refused: the name as not allowed, an argument as
  // an argument error with the reader's text.
  bool name_as_sent = true;
  std::optional<std::pair<std::string, std::string>> unreadable_arg;  // argument name, reason
  nlohmann::json args = nlohmann::json::object();  // taken out of the message, not copied
};

// One request as a page's channel end sends it: {"doc", "href", "id", "request"}, where `id` is
// the call's number, kept apart from the page's text so that even a request that does not read
// is answered, and `request` is the page's own text of {"cmd", "args"}.
struct PageRequest {
  std::string doc;                  // the asking document's id
  nlohmann::json id;                // the call's number within that document
  std::optional<std::string> href;  // the document's own address, when it is text
  PageCall call;
};
// Reads one message of a page's channel end; nullopt for one that names no call (no text `doc`
// or no numeric `id`): there is nobody to answer. Anything else is a request to be answered.
std::optional<PageRequest> read_page_request(std::string_view message);

// Reads JSON text written by a page. A page's JSON.stringify writes a lone UTF-16 surrogate as an
// escape that no UTF-8 reader accepts; here it reads as U+FFFD, and `lone_surrogate` is told of
// each string (key or value) that held one: the names of the members that lead to it from the
// top, at most two (an array element's name is empty; a key's own name is the last), and the
// reader's text for it. Costs no stack per level. A text that does not read gives discarded.
using LoneSurrogateSeen = std::function<void(std::span<const std::string> path, std::string_view reason)>;
nlohmann::json parse_page_json(std::string_view text, const LoneSurrogateSeen& lone_surrogate);

// Admits and dispatches one call from a page (event-loop thread). `answer` receives either
// {"ok": value} or {"error": text} once. Only a text name is admitted: any other is refused
// with the ACL text around an empty name, and neither it nor the arguments are printed.
// The arguments are moved along, never copied, nor looked at before admission.
void dispatch_page_command(const App& app, PageCall call, CommandCaller caller,
                           std::function<void(nlohmann::ordered_json)> answer);
void dispatch_page_command(const App& app, std::optional<std::string> name, nlohmann::json args, CommandCaller caller,
                           std::function<void(nlohmann::ordered_json)> answer);

}  // namespace vexo::platform
