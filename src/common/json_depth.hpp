#pragma once
// A bound on how deep outside JSON nests, checked on the text before a reader builds the value:
// copying, comparing or printing a value recurses once per level, and the reader's own hooks
// for stopping early cost time in the number of siblings. One pass, no recursion.
#include <cstddef>
#include <optional>
#include <string_view>

namespace vexo {

// The offset of the bracket where `text` first nests deeper than `limit` containers (brackets
// inside strings do not count); nothing when it never does.
std::optional<std::size_t> json_too_deep_at(std::string_view text, std::size_t limit);

}  // namespace vexo
