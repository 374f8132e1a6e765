// Bridge request queries: form decoding never fails, and what it decodes encodes and decodes
// back to the same pairs.
#include "common/url.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pairs = vexo::form_decode_pairs(vexo::fuzz::text(data, size));
  const auto again = vexo::form_decode_pairs(vexo::form_encode_pairs(pairs));
  vexo::fuzz::check(again == pairs, "form pairs survive encode + decode");
  return 0;
}
