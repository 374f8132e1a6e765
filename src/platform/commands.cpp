#include "platform/commands.hpp"


#include "platform/app.hpp"
#include "platform/app_core.hpp"

namespace vexo::platform {

std::string command_not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}
std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}
std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::string invalid_type_detail(const nlohmann::json& value, std::string_view expected) {
  std::string what;
  switch (value.type()) {
    case nlohmann::json::value_t::null: what = "null"; break;
    case nlohmann::json::value_t::boolean: what = value.get<bool>() ? "boolean `true`" : "boolean `false`"; break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: what = "integer `" + value.dump() + "`"; break;
    case nlohmann::json::value_t::number_float: what = "floating point `" + value.dump() + "`"; break;
    case nlohmann::json::value_t::string: what = "string " + value.dump(); break;
    case nlohmann::json::value_t::array: what = "sequence"; break;
    default: what = "map"; break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

std::expected<const nlohmann::json*, std::string> CommandInvocation::required(std::string_view key) const {
  if (!args.is_object()) return std::unexpected(missing_key_text(name, key));
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::unexpected(missing_key_text(name, key));
  return &*it;
}

std::expected<std::string, std::string> CommandInvocation::string_arg(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(invalid(key, invalid_type_detail(**v, "a string")));
  return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> CommandInvocation::optional_string_arg(
    std::string_view key) const {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(invalid(key, invalid_type_detail(*it, "a string")));
  return it->get<std::string>();
}

std::expected<bool, std::string> CommandInvocation::bool_arg(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(invalid(key, invalid_type_detail(**v, "a boolean")));
  return (*v)->get<bool>();
}

std::expected<int64_t, std::string> CommandInvocation::integer_arg(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  const nlohmann::json& value = **v;
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(value.get<uint64_t>());
  return std::unexpected(invalid(key, invalid_type_detail(value, "i64")));
}

std::optional<PageRequest> read_page_request(std::string_view message) {
  auto outer = nlohmann::json::parse(message, nullptr, false);
  if (!outer.is_object()) return std::nullopt;
  auto doc = outer.find("doc");
  auto text = outer.find("request");
  if (doc == outer.end() || !doc->is_string() || text == outer.end() || !text->is_string()) return std::nullopt;
  // The parser and the destructor walk a value without recursion; copying or printing one would
  // recurse once per level, so the arguments are only ever moved.
  auto request = nlohmann::json::parse(text->get_ref<const std::string&>(), nullptr, false);
  if (!request.is_object()) return std::nullopt;
  auto id = request.find("id");
  if (id == request.end() || !id->is_number()) return std::nullopt;
  PageRequest out;
  out.doc = doc->get<std::string>();
  out.id = *id;
  if (auto href = outer.find("href"); href != outer.end() && href->is_string()) out.href = href->get<std::string>();
  if (auto cmd = request.find("cmd"); cmd != request.end() && cmd->is_string()) out.name = cmd->get<std::string>();
  if (auto args = request.find("args"); args != request.end()) out.args = std::move(*args);
  else out.args = nlohmann::json::object();
  return out;
}

void dispatch_page_command(const App& app, std::optional<std::string> name, nlohmann::json args, CommandCaller caller,
                           std::function<void(nlohmann::ordered_json)> answer) {
  // A name that is not text names no command; what it was is not echoed back.
  if (!name) {
    answer({{"error", command_not_allowed_text("")}});
    return;
  }
  // Admission comes first: a refused call runs nothing, not even argument parsing.
  if (!app.core().admit_command(*name, caller)) {
    answer({{"error", command_not_allowed_text(*name)}});
    return;
  }
  // One answer per call, whoever gives it and from whichever thread.
  auto once = std::make_shared<std::atomic<bool>>(false);
  CommandInvocation invocation;
  invocation.name = std::move(*name);
  if (args.is_object()) invocation.args = std::move(args);
  invocation.caller = std::move(caller);
  invocation.resolve = [once, answer](nlohmann::ordered_json value) {
    if (!once->exchange(true)) answer({{"ok", std::move(value)}});
  };
  invocation.reject = [once, answer](std::string error) {
    if (!once->exchange(true)) answer({{"error", std::move(error)}});
  };

  bool handled = invocation.name.starts_with("plugin:") ? run_core_command(app, invocation)
                                                         : app.core().invoke(app, invocation);
  if (!handled) invocation.reject(command_not_found_text(invocation.name));
}

}  // namespace vexo::platform
