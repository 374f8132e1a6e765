/*
 * Replaces each "{}" in a pattern, left to right, with the next argument turned into text by the
 * fill_text overloads for string views, C strings, strings and integers.
 */
#pragma once
// Inserts values into a message at each "{}" in turn (the compiler's library has no std::format).
#include <array>
#include <concepts>
#include <string>
#include <string_view>

namespace vexo::native_tts {

inline std::string fill_text(std::string_view s) { return std::string(s); }
inline std::string fill_text(const char* s) { return std::string(s); }
inline std::string fill_text(const std::string& s) { return s; }
template <std::integral T>
std::string fill_text(T v) {
  return std::to_string(v);
}

template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  std::array<std::string, sizeof...(Args)> values{fill_text(args)...};
  std::string out;
  std::size_t next = 0, pos = 0;
  while (true) {
    std::size_t brace = pattern.find("{}", pos);
    // Stops when it runs out of either placeholders or values. For example, fill("a{}b{}", 7)
    // gives "a7b{}", and any surplus arguments are dropped.
    if (brace == std::string_view::npos || next == values.size()) break;
    out.append(pattern.substr(pos, brace - pos));
    out.append(values[next++]);
    pos = brace + 2;
  }
  out.append(pattern.substr(pos));
  return out;
}

}  // namespace vexo::native_tts
