/*
 * Helpers for tests that read what the program wrote: a whole file as bytes, and a count of how
 * often some text occurs.
 */
#pragma once
// Reading what the program wrote.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vexo::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Searching again from p + 1 counts overlapping matches: in "aaa", "aa" is counted twice.
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace vexo::testing
