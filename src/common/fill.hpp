/*
 * Builds a string from a pattern by replacing each "{}" in turn with the text of the next
 * argument. Strings are copied and integers go through std::to_string. bool and char match no
 * overload, so they do not compile.
 */
#pragma once
// Inserts values into a message at each "{}" in turn (the compiler's library has no std::format).
#include <concepts>
#include <string>
#include <string_view>

namespace vexo {

namespace fill_detail {
inline std::string text_of(std::string_view s) { return std::string(s); }
inline std::string text_of(const char* s) { return std::string(s); }
inline std::string text_of(const std::string& s) { return s; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string text_of(T v) {
  return std::to_string(v);
}
}  // namespace fill_detail

template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  // The trailing empty string keeps the array valid when there are no arguments. Surplus
  // placeholders stay literal, so fill("{} of {}", 3) gives "3 of {}".
  std::string texts[] = {fill_detail::text_of(args)..., std::string()};
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < sizeof...(Args)) {
      out += texts[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace vexo
