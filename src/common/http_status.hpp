#pragma once
// The standard reason phrases of HTTP status codes, for messages that name a status.
#include <string>
#include <string_view>

namespace vexo {

// "" for a code without a standard phrase.
std::string_view http_reason_phrase(long status);
// "302 Found"; "599 <unknown status code>" without a phrase.
std::string http_status_text(long status);

}  // namespace vexo
