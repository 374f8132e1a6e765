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

std::expected<nlohmann::json, std::string> CommandInvocation::required(std::string_view key) const {
  if (!args.is_object()) return std::unexpected(missing_key_text(name, key));
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::unexpected(missing_key_text(name, key));
  return *it;
}

std::expected<std::string, std::string> CommandInvocation::string_arg(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!v->is_string()) return std::unexpected(invalid(key, invalid_type_detail(*v, "a string")));
  return v->get<std::string>();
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
  if (!v->is_boolean()) return std::unexpected(invalid(key, invalid_type_detail(*v, "a boolean")));
  return v->get<bool>();
}

std::expected<int64_t, std::string> CommandInvocation::integer_arg(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(v->get<uint64_t>());
  return std::unexpected(invalid(key, invalid_type_detail(*v, "i64")));
}

void dispatch_page_command(const App& app, std::string name, nlohmann::json args, CommandCaller caller,
                           std::function<void(nlohmann::ordered_json)> answer) {
  // Admission comes first: a refused call runs nothing, not even argument parsing.
  if (!app.core().admit_command(name, caller)) {
    answer({{"error", command_not_allowed_text(name)}});
    return;
  }
  // One answer per call, whoever gives it and from whichever thread.
  auto once = std::make_shared<std::atomic<bool>>(false);
  CommandInvocation invocation;
  invocation.name = std::move(name);
  invocation.args = args.is_object() ? std::move(args) : nlohmann::json::object();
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
