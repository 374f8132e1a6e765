#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]), strict: numbers without leading zeros,
// identifiers of [0-9A-Za-z-], none empty.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::context {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  std::string str() const;
  bool operator==(const SemanticVersion&) const = default;
};

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

}  // namespace vexo::context
