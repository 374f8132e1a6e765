/*
 * Parses and prints strict semantic versions by peeling the text from the right: build metadata
 * after the first '+', then pre-release identifiers after the first '-' of what remains, then
 * exactly three dot-separated numbers. For example "1.2.3-rc.1+b5" gives build {"b5"}, pre
 * {"rc","1"} and core 1, 2, 3. Any malformed piece fails the whole text, with one message that
 * quotes it.
 */
#include "context/semantic_version.hpp"

#include <charconv>

namespace vexo::context {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

// Empty pieces are kept, so "1..2" yields {"1","","2"} and the caller's identifier or number check
// then rejects it; text without a dot yields one piece.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Rejects leading zeros such as "01", and values beyond the uint64_t range, which from_chars
// reports as an error.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string SemanticVersion::str() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
  return out;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  auto fail = [&] {
    return std::unexpected("Nieprawidłowa wersja semantyczna: \"" + std::string(text) + "\"");
  };
  std::string_view rest = text;
  SemanticVersion v;

  // Build metadata is cut off first because it may contain '-', which would otherwise be read as
  // the pre-release mark. Its numeric identifiers may keep leading zeros.
  auto plus = rest.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(plus + 1))) {
      if (!is_identifier(id)) return fail();
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  auto minus = rest.find('-');
  if (minus != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(minus + 1))) {
      // Numeric pre-release identifiers compare as numbers, so they may not carry leading zeros.
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id.front() == '0')) return fail();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, minus);
  }
  auto core = split_dots(rest);
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch)) {
    return fail();
  }
  return v;
}

}  // namespace vexo::context
