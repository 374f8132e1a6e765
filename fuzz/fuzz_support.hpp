#pragma once
// What every target shares: the input as text, and a check that stops the run with a message the
// fuzzer keeps beside the crashing input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vexo::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) broken(what);
}

}  // namespace vexo::fuzz
