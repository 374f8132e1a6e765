#pragma once
// Small text helpers shared by every subsystem.
#include <string>
#include <string_view>

namespace vexo {

// Trims characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

// ASCII letters to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Every trailing "." removed, then ASCII lower case: how the program compares hosts.
std::string normalise_host(std::string_view host);

// UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Percent escapes decoded byte-wise; malformed escapes stay as they are. No "+" handling.
std::string percent_decode(std::string_view s);

}  // namespace vexo
