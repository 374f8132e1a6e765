#include "platform/commands.hpp"

#include <algorithm>
#include <array>
#include <vector>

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

std::expected<int64_t, std::string> CommandInvocation::integer_in(std::string_view key, int64_t min, int64_t max,
                                                                const std::string& expected) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  const nlohmann::json& value = **v;
  // The reader keeps a non-negative number unsigned, and one above the signed range can only be
  // held so: compare as what it is, never as the other kind.
  const bool in_range = value.is_number_unsigned()   ? value.get<uint64_t>() <= uint64_t(max)
                        : value.is_number_integer() ? value.get<int64_t>() >= min && value.get<int64_t>() <= max
                                                    : false;
  if (in_range) return value.is_number_unsigned() ? int64_t(value.get<uint64_t>()) : value.get<int64_t>();
  if (value.is_number_integer())
    return std::unexpected(invalid(key, "invalid value: integer `" + value.dump() + "`, expected " + expected));
  return std::unexpected(invalid(key, invalid_type_detail(value, expected)));
}

namespace {

constexpr std::string_view kLoneHigh = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
constexpr std::string_view kLoneLow = "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";

// The code unit of a `\uXXXX` escape at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The text with each lone surrogate escape written as U+FFFD, and for each string (counted in
// the order of the text, keys and values alike) that held one, its number and the reader's text.
struct Mended {
  std::string text;
  std::vector<std::pair<std::size_t, std::string_view>> lone;
};
Mended mend_lone_surrogates(std::string_view in) {
  Mended out;
  out.text.reserve(in.size());
  bool in_string = false, flagged = false;
  std::size_t string_number = 0;
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (!in_string || (c != '\\' && c != '"')) {
      if (c == '"') {
        in_string = true;
        flagged = false;
      }
      out.text += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++string_number;
      out.text += c;
      ++i;
      continue;
    }
    const int unit = escaped_unit(in, i);
    if (unit < 0xD800 || unit > 0xDFFF) {  // any other escape, whole or not: the reader judges it
      out.text.append(in.substr(i, 2));
      i += 2;
      continue;
    }
    if (unit <= 0xDBFF) {
      const int next = escaped_unit(in, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.text.append(in.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out.text += "\\ufffd";
    i += 6;
    if (!flagged) out.lone.emplace_back(string_number, unit <= 0xDBFF ? kLoneHigh : kLoneLow);
    flagged = true;
  }
  return out;
}

// Builds the value as the reader's own parse does (without recursion) and tells of the strings
// that the mending marked, with the member names that lead to them.
class MarkedStrings {
 public:
  using Json = nlohmann::json;
  MarkedStrings(Json& result, const Mended& mended, const LoneSurrogateSeen& seen)
      : dom_(result, false), mended_(mended), seen_(seen) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool string(Json::string_t& v) {
    mark(depth_);
    return dom_.string(v);
  }
  bool key(Json::string_t& v) {
    if (depth_ <= kNamed) path_[depth_ - 1] = v;
    mark(depth_);
    return dom_.key(v);
  }
  bool start_object(std::size_t n) {
    enter();
    return dom_.start_object(n);
  }
  bool start_array(std::size_t n) {
    enter();
    return dom_.start_array(n);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return dom_.parse_error(at, token, e);
  }
  bool is_errored() const { return dom_.is_errored(); }

 private:
  static constexpr std::size_t kNamed = 2;
  void enter() {
    if (++depth_ <= kNamed) path_[depth_ - 1].clear();
  }
  void mark(std::size_t depth) {
    if (next_ < mended_.lone.size() && mended_.lone[next_].first == strings_) {
      if (seen_) seen_(std::span<const std::string>(path_.data(), std::min(depth, kNamed)), mended_.lone[next_].second);
      ++next_;
    }
    ++strings_;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const Mended& mended_;
  const LoneSurrogateSeen& seen_;
  std::array<std::string, kNamed> path_;
  std::size_t depth_ = 0, strings_ = 0, next_ = 0;
};

// The page's text of one call, {"cmd", "args"}.
PageCall read_call(std::string_view text) {
  PageCall call;
  bool name_as_sent = true;
  std::optional<std::pair<std::string, std::string>> unreadable;
  auto request = parse_page_json(text, [&](std::span<const std::string> path, std::string_view reason) {
    if (path.size() == 1 && path[0] == "cmd") name_as_sent = false;
    else if (path.size() == 2 && path[0] == "args" && !unreadable) unreadable.emplace(path[1], reason);
  });
  if (!request.is_object()) return call;
  if (auto cmd = request.find("cmd"); cmd != request.end() && cmd->is_string()) {
    call.name = cmd->get<std::string>();
    call.name_as_sent = name_as_sent;
  }
  if (auto args = request.find("args"); args != request.end() && args->is_object()) {
    call.args = std::move(*args);
    call.unreadable_arg = std::move(unreadable);
  }
  return call;
}

}  // namespace

nlohmann::json parse_page_json(std::string_view text, const LoneSurrogateSeen& lone_surrogate) {
  Mended mended = mend_lone_surrogates(text);
  // The parser and the destructor walk a value without recursion; copying or printing one would
  // recurse once per level, so values read here are only ever moved.
  if (mended.lone.empty()) return nlohmann::json::parse(mended.text, nullptr, false);
  nlohmann::json result;
  MarkedStrings sax(result, mended, lone_surrogate);
  if (!nlohmann::json::sax_parse(mended.text, &sax) || sax.is_errored()) return nlohmann::json::value_t::discarded;
  return result;
}

std::optional<PageRequest> read_page_request(std::string_view message) {
  // The channel end writes only text it has read from the page itself, but what the page hands
  // it may still hold a lone surrogate; a member that did is not taken as read.
  bool doc_as_sent = true, href_as_sent = true, request_as_sent = true;
  auto outer = parse_page_json(message, [&](std::span<const std::string> path, std::string_view) {
    if (path.size() != 1) return;
    if (path[0] == "doc") doc_as_sent = false;
    else if (path[0] == "href") href_as_sent = false;
    else if (path[0] == "request") request_as_sent = false;
  });
  if (!outer.is_object()) return std::nullopt;
  auto doc = outer.find("doc");
  auto id = outer.find("id");
  if (doc == outer.end() || !doc->is_string() || !doc_as_sent || id == outer.end() || !id->is_number())
    return std::nullopt;
  PageRequest out;
  out.doc = doc->get<std::string>();
  out.id = *id;
  if (auto href = outer.find("href"); href != outer.end() && href->is_string() && href_as_sent)
    out.href = href->get<std::string>();
  // From here the call has somebody waiting: a request that does not read is still answered.
  if (auto text = outer.find("request"); text != outer.end() && text->is_string() && request_as_sent)
    out.call = read_call(text->get_ref<const std::string&>());
  return out;
}

void dispatch_page_command(const App& app, PageCall call, CommandCaller caller,
                           std::function<void(nlohmann::ordered_json)> answer) {
  // A name that is not text names no command; what it was is not echoed back.
  if (!call.name) {
    answer({{"error", command_not_allowed_text("")}});
    return;
  }
  // A name that held a lone surrogate is no command's name, whatever it reads as now.
  // Admission comes first: a refused call runs nothing, not even argument parsing.
  if (!call.name_as_sent || !app.core().admit_command(*call.name, caller)) {
    answer({{"error", command_not_allowed_text(*call.name)}});
    return;
  }
  // One answer per call, whoever gives it and from whichever thread.
  auto once = std::make_shared<std::atomic<bool>>(false);
  CommandInvocation invocation;
  invocation.name = std::move(*call.name);
  if (call.args.is_object()) invocation.args = std::move(call.args);
  invocation.caller = std::move(caller);
  invocation.resolve = [once, answer](nlohmann::ordered_json value) {
    if (!once->exchange(true)) answer({{"ok", std::move(value)}});
  };
  invocation.reject = [once, answer](std::string error) {
    if (!once->exchange(true)) answer({{"error", std::move(error)}});
  };
  // An argument that did not read as the page meant it is not handed on in another form.
  if (call.unreadable_arg) {
    invocation.reject(invocation.invalid(call.unreadable_arg->first, call.unreadable_arg->second));
    return;
  }

  bool handled = invocation.name.starts_with("plugin:") ? run_core_command(app, invocation)
                                                         : app.core().invoke(app, invocation);
  if (!handled) invocation.reject(command_not_found_text(invocation.name));
}

void dispatch_page_command(const App& app, std::optional<std::string> name, nlohmann::json args, CommandCaller caller,
                           std::function<void(nlohmann::ordered_json)> answer) {
  PageCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  dispatch_page_command(app, std::move(call), std::move(caller), std::move(answer));
}

}  // namespace vexo::platform
