// minisign files from the update endpoint: the first byte picks what the rest is (a public-key
// text, or a signature file checked over fixed bytes with the test key). Nothing crashes, and no
// signature file made up by the fuzzer verifies.
#include <fstream>
#include <sstream>

#include "fuzz_support.hpp"
#include "platform/minisign.hpp"

namespace {

vexo::platform::MinisignPublicKey test_key() {
  std::ifstream in(VEXO_TEST_UPDATER_KEY);
  std::stringstream text;
  text << in.rdbuf();
  auto key = vexo::platform::parse_minisign_public_key(text.str());
  vexo::fuzz::check(key.has_value(), "the test key reads");
  return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::platform;
  static const auto key = test_key();
  if (size == 0) return 0;
  const auto rest = vexo::fuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto parsed = parse_minisign_public_key(rest);
    if (!parsed) vexo::fuzz::check(!parsed.error().empty(), "a refused key says why");
    return 0;
  }
  auto verified = minisign_verify(key, "fuzz", rest);
  vexo::fuzz::check(!verified, "no made-up signature verifies");
  vexo::fuzz::check(!verified.error().empty(), "a refused signature says why");
  return 0;
}
